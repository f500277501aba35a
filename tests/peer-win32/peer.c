/* A Windows mail service and store reader of the tests' own, written from
 * what the services' contract says and from nothing of the tools' code: a
 * third party's service as the tests stand it beside the real mbxload,
 * mailkick and mailwait. It plays a service under the local system account:
 * the objects it makes are owned by that account (Wine keeps the owner it is
 * given, and lets any process give it).
 *
 *   peer post [--work SECONDS[,SECONDS...]] [--default-acl] [--default-start-acl]
 *       The POST service. Makes the start event and its done event and keeps
 *       both while it runs, and keeps the load mutex open, which it takes
 *       for each run's read of the store. Each kick is a run: the done event
 *       is cleared, the store read, the run's SECONDS of work done (the
 *       first run the first, and so on, the last for every run after; 0 by
 *       default), and the done event set. --default-acl gives the done event and the load
 *       mutex what such a service gets by default, in place of the
 *       contract's lists; --default-start-acl gives the start event that too.
 *   peer smtp --every SECONDS [--runs N]
 *       The SMTP service on a timer: a run every SECONDS, at whose end it
 *       opens the done event only to set it, and closes it. After N runs it
 *       keeps running without more.
 *   peer read
 *       Reads the store once, holding the load mutex while it reads.
 *
 * Every line is flushed as it is printed. */

#include <windows.h>
#include <sddl.h>

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Names in the global name space: a service in session 0 writes them bare,
 * where the tools reach them; from any other session, and under Wine, whose
 * processes share one session that is not 0, only "Global\" does. */
#define START_EVENT "Global\\PostSignalStart"
#define POST_DONE "Global\\PostSignalDone"
#define SMTP_DONE "Global\\SmtpSignalDone"
#define LOAD_MUTEX "Global\\Tolvane.Mail.Load"
#define STORE_KEY "Software\\Tolvane\\Mail"

/* The access lists the contract asks for. The owner is the local system
 * account, the account this peer plays. */
#define START_SDDL "O:SYD:(A;;GA;;;SY)(A;;0x00000002;;;BA)"
#define DONE_SDDL "O:SYD:(A;;GA;;;SY)(A;;0x00120000;;;BA)"
#define MUTEX_SDDL "O:SYD:(A;;0x00120001;;;SY)(A;;0x00120001;;;BA)(A;;0x00120001;;;SU)"
/* What a service under the local system account gets by default. */
#define DEFAULT_SDDL "O:SYD:(A;;GA;;;SY)(A;;GRGX;;;BA)"

/* What a reader asks of the load mutex. */
#define MUTEX_RIGHTS (SYNCHRONIZE | MUTEX_MODIFY_STATE)

static void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  fflush(stdout);
}

static void fail(const char* what) {
  say("%s failed - error %lu\n", what, GetLastError());
  exit(1);
}

/* Attributes holding the descriptor of `sddl`, which lives until the end. */
static SECURITY_ATTRIBUTES* attributesOf(const char* sddl) {
  SECURITY_ATTRIBUTES* sa = (SECURITY_ATTRIBUTES*)calloc(1, sizeof *sa);
  PSECURITY_DESCRIPTOR sd = NULL;
  if (sa == NULL ||
      !ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, NULL))
    fail("ConvertStringSecurityDescriptorToSecurityDescriptorA");
  sa->nLength = sizeof *sa;
  sa->lpSecurityDescriptor = sd;
  sa->bInheritHandle = FALSE;
  return sa;
}

/* An auto-reset event, unset when this call makes it. */
static HANDLE makeEvent(const char* name, const char* sddl) {
  HANDLE h = CreateEventExA(attributesOf(sddl), name, 0, EVENT_ALL_ACCESS);
  if (h == NULL)
    fail(name);
  return h;
}

static HANDLE makeLoadMutex(const char* sddl) {
  HANDLE h = CreateMutexExA(attributesOf(sddl), LOAD_MUTEX, 0, MUTEX_RIGHTS);
  if (h == NULL)
    fail("CreateMutexExA");
  return h;
}

/* Reads a value of any length into a fresh buffer with a zero after it.
 * NULL when it is missing or not REG_SZ. */
static char* readString(HKEY key, const char* name) {
  DWORD size = 64;
  for (;;) {
    char* data = (char*)malloc(size + 1);
    DWORD got = size;
    DWORD type = 0;
    LONG rc = RegQueryValueExA(key, name, NULL, &type, (BYTE*)data, &got);
    if (rc == ERROR_MORE_DATA) {
      free(data);
      size = got > size ? got : size * 2;
      continue;
    }
    if (rc != ERROR_SUCCESS || type != REG_SZ) {
      free(data);
      return NULL;
    }
    data[got] = '\0';
    return data;
  }
}

/* A number of the header as C's atoi reads it, stopping at 2147483647 (and
 * at its negative) past 32 bits. *text is left after it. */
static long headerNumber(const char** text) {
  char* end = NULL;
  long long n;
  errno = 0;
  n = strtoll(*text, &end, 10);
  if (end == *text)
    return 0;
  *text = end;
  if (errno == ERANGE || n > 2147483647LL)
    return 2147483647L;
  if (n < -2147483647LL - 1)
    return -2147483647L - 1;
  return (long)n;
}

/* The index of a slot name "M<n>" (no leading zeros, any case), else -1. */
static long slotIndex(const char* name) {
  long n = 0;
  const char* p = name + 1;
  if (name[0] != 'M' && name[0] != 'm')
    return -1;
  if (*p == '\0' || (*p == '0' && p[1] != '\0'))
    return -1;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || n > 214748364L)
      return -1;
    n = n * 10 + (*p - '0');
  }
  return n;
}

/* Reads the store under the load mutex `mutex` and says what it holds:
 * "PREFIX N mailboxes: NAME ...". The slots read are those below the
 * header's count that the key holds: the value names, listed first, bound
 * the read whatever the count says. */
static int readStore(HANDLE mutex, const char* prefix) {
  HKEY key = NULL;
  char* header;
  const char* p;
  long count, highest = -1, index, shown = 0;
  char line[8192] = "";
  DWORD waited = WaitForSingleObject(mutex, INFINITE);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED)
    fail("WaitForSingleObject");
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, STORE_KEY, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS ||
      (header = readString(key, "Version")) == NULL) {
    say("%sno store\n", prefix);
    if (key != NULL)
      RegCloseKey(key);
    ReleaseMutex(mutex);
    return 1;
  }
  p = header;
  headerNumber(&p);
  headerNumber(&p);
  count = headerNumber(&p);
  for (index = 0;; ++index) {
    char name[256];
    DWORD size = sizeof name;
    LONG rc = RegEnumValueA(key, (DWORD)index, name, &size, NULL, NULL, NULL, NULL);
    if (rc == ERROR_NO_MORE_ITEMS)
      break;
    if (rc == ERROR_SUCCESS) {
      long slot = slotIndex(name);
      if (slot > highest)
        highest = slot;
    }
  }
  for (index = 0; index < count && index <= highest; ++index) {
    char name[16];
    char* slot;
    snprintf(name, sizeof name, "M%ld", index);
    slot = readString(key, name);
    if (slot != NULL && slot[0] == 'P') {
      size_t aliases = strcspn(slot + 1, " \t");
      char* spec = slot + 1 + aliases + (slot[1 + aliases] != '\0');
      spec[strcspn(spec, ",")] = '\0';
      if (strlen(line) + strlen(spec) + 2 < sizeof line) {
        strcat(line, " ");
        strcat(line, spec);
      }
      ++shown;
    }
    free(slot);
  }
  RegCloseKey(key);
  ReleaseMutex(mutex);
  say("%s%ld mailboxes:%s\n", prefix, shown, line);
  free(header);
  return 0;
}

static long number(const char* text) {
  char* end = NULL;
  long n = strtol(text, &end, 10);
  if (end == text || *end != '\0' || n < 0) {
    say("bad number %s\n", text);
    exit(2);
  }
  return n;
}

static int post(int argc, char** argv) {
  long work[16] = {0}, works = 1, run;
  const char* doneSddl = DONE_SDDL;
  const char* mutexSddl = MUTEX_SDDL;
  const char* startSddl = START_SDDL;
  HANDLE mutex, done, start;
  int i;
  for (i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--work") == 0 && i + 1 < argc) {
      char* list = argv[++i];
      char* item;
      for (works = 0; works < 16 && (item = strtok(works == 0 ? list : NULL, ",")) != NULL;)
        work[works++] = number(item);
      if (works == 0)
        works = 1;
    } else if (strcmp(argv[i], "--default-acl") == 0) {
      doneSddl = mutexSddl = DEFAULT_SDDL;
    } else if (strcmp(argv[i], "--default-start-acl") == 0) {
      startSddl = DEFAULT_SDDL;
    } else {
      say("unknown option %s\n", argv[i]);
      return 2;
    }
  }
  mutex = makeLoadMutex(mutexSddl);
  /* Kept from before the first run for as long as the service runs: a set
   * at the end of a run waits in it for a mailwait that comes later. */
  done = makeEvent(POST_DONE, doneSddl);
  /* Last: mailkick finds the service once it can be kicked. */
  start = makeEvent(START_EVENT, startSddl);
  say("POST service waiting for kicks\n");
  for (run = 1;; ++run) {
    char prefix[64];
    if (WaitForSingleObject(start, INFINITE) != WAIT_OBJECT_0)
      fail("WaitForSingleObject");
    /* A set of an earlier run that no mailwait took is not this run's end. */
    if (!ResetEvent(done))
      fail("ResetEvent");
    say("POST run %ld begins\n", run);
    snprintf(prefix, sizeof prefix, "POST run %ld: ", run);
    readStore(mutex, prefix);
    Sleep((DWORD)work[run - 1 < works ? run - 1 : works - 1] * 1000);
    if (!SetEvent(done))
      fail("SetEvent");
    say("POST run %ld done\n", run);
  }
}

static int smtp(int argc, char** argv) {
  long every = -1, runs = -1, run;
  int i;
  for (i = 2; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--every") == 0) {
      every = number(argv[i + 1]);
    } else if (strcmp(argv[i], "--runs") == 0) {
      runs = number(argv[i + 1]);
    } else {
      break;
    }
  }
  if (i != argc || every < 0) {
    say("usage: peer smtp --every SECONDS [--runs N]\n");
    return 2;
  }
  say("SMTP service running every %ld s\n", every);
  for (run = 1; runs < 0 || run <= runs; ++run) {
    HANDLE done;
    Sleep((DWORD)every * 1000);
    /* Opened only to be set: with no mailwait waiting, there is no event and
     * the set goes nowhere. */
    done = OpenEventA(EVENT_MODIFY_STATE, FALSE, SMTP_DONE);
    if (done == NULL) {
      say("SMTP run %ld done, no event - error %lu\n", run, GetLastError());
      continue;
    }
    if (!SetEvent(done))
      fail("SetEvent");
    CloseHandle(done);
    say("SMTP run %ld done\n", run);
  }
  say("SMTP service idle\n");
  Sleep(INFINITE);
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "post") == 0)
    return post(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "smtp") == 0)
    return smtp(argc, argv);
  if (argc == 2 && strcmp(argv[1], "read") == 0)
    return readStore(makeLoadMutex(MUTEX_SDDL), "read: ");
  say("usage: peer post | smtp | read\n");
  return 2;
}
