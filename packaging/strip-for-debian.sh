#!/bin/sh
# The strip program of package builds: strips the way Debian's dh_strip does,
# also dropping the .comment and .note sections nothing reads at run time.
exec strip --remove-section=.comment --remove-section=.note "$@"
