#pragma once
// What error mail costs the thread that logs.
#include "bench_support.hpp"

namespace tarvel::bench {

// Nanoseconds an error record spends in the error mailer on the thread that logs it,
// with mail enabled and the mail server down (nothing listens on its port).
Figure error_mail_log_ns();

}  // namespace tarvel::bench
