# CPack's External generator runs this with the install tree staged in
# CPACK_TEMPORARY_DIRECTORY: wixl builds the MSI from tolvane-mail.wxs, then
# msibuild adds what wixl has no element for: the system PATH entry for bin.
set(stage ${CPACK_TEMPORARY_DIRECTORY})
set(msi ${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.msi)
file(REMOVE ${msi})

function(run what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${stage}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  # wixl reports missing files on standard error and may still end with 0.
  if(NOT rc EQUAL 0 OR out MATCHES "Couldn't find|ERROR|CRITICAL")
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
endfunction()

# wixl takes the File sources relative to the folder it runs in.
run(wixl ${CPACK_MSI_WIXL} -a x64 -D Version=${CPACK_PACKAGE_VERSION} -D Stage=.
    -o ${msi} ${CPACK_MSI_WXS})

# Tables wixl cannot write, as msibuild imports them: tab-separated (| here),
# with the column names, their types, and the table's name and key first.
function(write_table name text)
  string(ASCII 9 tab)
  string(REPLACE "|" "${tab}" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${CPACK_TOPLEVEL_DIRECTORY}/${name}.idt "${text}")
endfunction()

# PATH gets bin appended ([~];) on install and loses it on removal (-), for
# the whole machine (*); the entry goes with the mbxload component.
write_table(Environment [[
Environment|Name|Value|Component_
s72|l255|L255|s72
Environment|Environment
PathEntry|=-*PATH|[~];[BINDIR]|mbxload
]])
run(msibuild ${CPACK_MSI_MSIBUILD} ${msi}
    -i ${CPACK_TOPLEVEL_DIRECTORY}/Environment.idt
    -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)"
    -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)")

set(CPACK_EXTERNAL_BUILT_PACKAGES ${msi})
