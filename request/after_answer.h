// The delivery of a message once its visitor has been answered (deliver
// after-answer): the message waits safe in the spool, as a message handed
// to Postfix's sendmail waits in its queue, and is then delivered as
// --flush delivers it.
#pragma once

#include <string>

#include "settings.h"

// Once the answer is complete, the message spooled as name with the
// settings of settings_file (none: the built-in ones). A CGI run (sender
// -1) hands the delivery to a child in a session of its own, with no
// standard output, and ends: the web server sees the answer end and no
// signal of its reaches the delivery. A FastCGI worker writes the path to
// sender, the pool's sender's wake, and is free for the next visitor.
void deliver_after_answer(int sender, const char* settings_file, const Settings& settings,
                          const std::string& name);

// The FastCGI pool's sender process: waits on wake (the read end of the
// pipe each worker writes a settings file's path to, one line per message
// spooled), and drains that settings' spool over the connection it keeps to
// the relay; closes that connection once its idle time is up. Ends on
// SIGTERM or when every worker's end of the pipe is closed. Its name in ps
// is vestrano-send.
int run_sender(int wake);
