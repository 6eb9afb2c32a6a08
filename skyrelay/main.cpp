#include "logr.h"
#include "run.h"
#include "servicelog.h"

#include <exception>
#include <syslog.h>

int main(int argc, char** argv)
{
    // The identity is the program's name, not the path it was started by; under a service
    // manager standard error may be the journal, which has the syslog line already.
    const char* name = argc > 0 ? servicelog_name(argv[0]) : "";
    open_log(*name != '\0' ? name : "skyrelay", LOG_WARNING, servicelog_options(LOG_PID | LOG_PERROR), LOG_LOCAL1);
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        logr::alert << "Uncaught exception: " << e.what() << std::flush;
    } catch (...) {
        logr::alert << "Uncaught exception" << std::flush;
    }
    return 1;
}
