// velm_run_output.hpp - standard output of a run that holds the network open. A write there that
// fails (the reader of a pipe has gone: EPIPE, a full disk, a closed descriptor) is the end of
// the run: the network is closed as for a signal, and the run exits with status 1. The writers
// run on any thread (the main thread, the middleware's event thread through the event printer
// and the log's console lines); they only report the failure, and the main thread, waiting on
// FailureFd(), does the closing.
//
// Thread-safe once Start() has returned; Start() runs on the main thread before other threads.
#pragma once

#include <cstddef>
#include <string>

namespace RunOutput {

// Makes the failure descriptor and, with directCout, points std::cout at standard output written
// straight with write(2), one write per insertion and no buffer, whose failures are reported
// here instead of setting the stream's error state (std::cout is shared by threads). False, with
// error set, when the descriptor cannot be made.
bool Start(bool directCout, std::string& error);

// Writes all of data to standard output; false, and the failure reported, when that fails.
bool Write(const char* data, std::size_t size);

// Records that a write to standard output failed with error (an errno value). The first one is
// kept.
void ReportFailure(int error);

// Readable once a failure was reported; -1 before Start().
int FailureFd();

// The first reported error, 0 while none was.
int FailureError();

}  // namespace RunOutput
