/*
 * Ties process_base to process_linux, so callers need only the interface.
 */
#include "process/process_base.h"

#include "process/process_linux.h"

std::shared_ptr<process_base> process_base::createProcess() {
    return std::make_shared<process_linux>();
}
