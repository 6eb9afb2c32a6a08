#include "logr.h"
#include "run.h"

#include <exception>
#include <syslog.h>

int main(int argc, char** argv)
{
    open_log(argc > 0 ? argv[0] : "skyrelay", LOG_WARNING, LOG_PID | LOG_PERROR, LOG_LOCAL1);
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        logr::alert << "Uncaught exception: " << e.what() << std::flush;
    } catch (...) {
        logr::alert << "Uncaught exception" << std::flush;
    }
    return 1;
}
