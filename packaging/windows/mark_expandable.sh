#!/bin/sh
# Marks the event source's EventMessageFile in a package made by wixl as an
# expandable string (REG_EXPAND_SZ, what the event log reads and what
# dedeza-zivodez-ctl.exe install writes): wixl writes every string value
# plain. In the Registry table "#%" before a value makes it expandable.
#   mark_expandable.sh <msibuild> <package.msi>
set -eu
msibuild=$1 msi=$2
"$msibuild" "$msi" -q \
  "UPDATE \`Registry\` SET \`Value\` = '#%[#AgentExe]' WHERE \`Name\` = 'EventMessageFile'"
