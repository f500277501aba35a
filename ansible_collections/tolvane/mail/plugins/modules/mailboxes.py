#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright 2026 The Tolvane mail tools authors
# MIT License (see LICENSE or https://opensource.org/licenses/MIT)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: mailboxes
short_description: Load a mailbox definitions file into a Tolvane mail store
version_added: "1.4.0"
description:
  - Runs C(mbxload --check --diff) on the definitions file, then, when that
    names a mailbox to add, remove or change, loads the file with
    C(mbxload --diff).
  - A line that the check refuses fails the task unless
    C(allow_refused_lines) is set; a refusal by the removal guard
    (C(max_removed)) fails it with the tool's line as C(msg). In both cases
    nothing is written.
  - When the check names no change the store is left alone (no load, no
    backup), so a second run with the same file reports C(changed=false). A
    mailbox that would only move to another slot is no change.
  - The mailboxes are matched by name, as C(mbxload --diff) matches them.
notes:
  - For POSIX hosts. For Windows hosts see the C(ansible.windows.win_command)
    job in the tools' docs/fleet.md.
  - In diff mode the store file is read, read only, for the mailboxes before
    and after, with their users and aliases; passwords are cut off each slot
    as it is read and are never returned. In check mode the after list is the
    definitions file's lines that the check accepted, split as C(mbxload)
    splits them. When the store cannot be read, the diff is the C(--diff)
    lines.
  - Needs the tools of the collection's own version on the host; their
    C(mbxload) has C(--diff) and exits with 3 when its guard refuses.
attributes:
  check_mode:
    support: full
    description: Runs only C(mbxload --check --diff); nothing is written.
  diff_mode:
    support: full
    description: Mailboxes with their users and aliases, never a password.
  platform:
    platforms: posix
    description: POSIX hosts with the Tolvane mail tools installed.
author:
  - The Tolvane mail tools authors
options:
  src:
    description:
      - The definitions file, on the managed host.
    type: path
    required: true
  store:
    description:
      - The store file, given to the tools as C(TOLVANE_REGISTRY).
      - Default the tools' own, C(TOLVANE_REGISTRY) of the host or
        C(/var/lib/tolvane/registry.db).
    type: path
  max_removed:
    description:
      - Passed on as C(--max-removed) to the check and the load, which then
        write nothing when the load would remove more than this many
        mailboxes.
    type: int
  backup_dir:
    description:
      - Passed on to the load as C(--backup), which writes the store, as
        C(mbxload --export) prints it, into a new file in this folder before
        its first write. The file holds the passwords and is readable by its
        owner only.
    type: path
  allow_refused_lines:
    description:
      - Load the lines that are fine even when some are refused.
      - The refused lines are returned in C(refused_lines).
    type: bool
    default: false
  executable:
    description:
      - The C(mbxload) to run. Default C(mbxload) found on the host's C(PATH).
    type: path
"""

EXAMPLES = r"""
- name: Load tonight's mailboxes, removing at most 20
  tolvane.mail.mailboxes:
    src: /etc/tolvane/users.txt
    max_removed: 20
    backup_dir: /var/backups/tolvane
  register: load

- name: A rehearsal store of its own, with the example's refused line let through
  tolvane.mail.mailboxes:
    src: /usr/share/doc/tolvane-mail/examples/users.txt
    store: /tmp/rehearsal.db
    allow_refused_lines: true
"""

RETURN = r"""
added:
  description: The mailboxes added (in check mode, that a load would add), in file order.
  returned: always
  type: list
  elements: str
  sample: [shop3]
removed:
  description: The mailboxes removed, in slot order.
  returned: always
  type: list
  elements: str
  sample: [desk1]
modified:
  description: The mailboxes both the store and the file hold whose slot changes.
  returned: always
  type: list
  elements: str
  sample: [shop1]
entries:
  description: The entries made (in check mode, that a load would make), N of the summary.
  returned: when mbxload printed its summary
  type: int
  sample: 4
refused_lines:
  description: The diagnostics of the lines refused, without their echo.
  returned: always
  type: list
  elements: str
  sample: [Mailbox name is too long in line 4]
diff_lines:
  description: The lines of C(--diff), as mbxload printed them.
  returned: always
  type: list
  elements: str
  sample: ["+ shop3", "~ shop1: user, aliases +sales -info"]
stdout_lines:
  description: The output of the last mbxload run, line by line; passwords in echoed lines are masked.
  returned: always
  type: list
  elements: str
stderr_lines:
  description: The standard error of the last mbxload run (the backup's file name, notes of waiting).
  returned: always
  type: list
  elements: str
exit_status:
  description: The exit status of the last mbxload run.
  returned: always
  type: int
  sample: 0
"""

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tolvane.mail.plugins.module_utils.mbxload import manage


def main():
    module = AnsibleModule(
        argument_spec=dict(
            src=dict(type="path", required=True),
            store=dict(type="path"),
            max_removed=dict(type="int"),
            backup_dir=dict(type="path"),
            allow_refused_lines=dict(type="bool", default=False),
            executable=dict(type="path"),
        ),
        supports_check_mode=True,
    )
    params = dict(module.params)
    if not params["executable"]:
        params["executable"] = module.get_bin_path("mbxload", required=True)

    def run(cmd, env):
        return module.run_command(cmd, environ_update=env)

    failed, result = manage(params, module.check_mode, module._diff, run, os.environ)
    if failed:
        module.fail_json(**result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
