// Logs one line through the installed logging library; the test looks for it on the console.
#include "log/velm_log_logger_default.hpp"

int main() {
    auto logger = Velmora::Log::create_default_type_logger("velm_log_consumer");
    // An error-level line is printed whatever level the machine's settings ask for.
    logger->err(FMT_STRING("installed logging library: {} + {} = {}"), 1, 2, 3);
    return 0;
}
