// "vestrano.cgi --flush [FILE]": one delivery attempt for each spooled
// message, from the shell or a timer, never under a web server.
#pragma once

// With the settings of path, else the usual file: each message in the
// spool's new/, oldest first, under a lock that a second run finds taken.
// The server's 250 removes it; a temporary failure keeps it, counted; a
// refusal, or an age over spool_days, moves it to failed/. Each attempt is
// logged as a request is. One summary line; exit status 0 when nothing is
// left to try, 75 when some wait for the next run, 1 when some went to
// failed/ or the spool or the settings cannot be read.
int flush_spool(const char* path);
