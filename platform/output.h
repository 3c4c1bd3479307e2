// Host layer: the check that a program's standard output and standard error
// really reached their files, pipes or terminals.
#pragma once

// Arranges that, when the program ends by returning from main or by exit(),
// standard output and standard error are flushed and checked. When standard
// output could not be written (a full disk, a closed pipe with SIGPIPE
// ignored, a closed descriptor), "write error: REASON" goes to standard error;
// either stream failing turns an exit status of 0 into 1 (a status that
// already tells of a failure stays). Call it first thing in main.
void output_check_at_exit();
