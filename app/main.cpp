// Start-up unit of the tw_relx2 executable: registers the implementations of the
// later folders into the hooks of the earlier ones, then hands over to the process
// entry. Until the process entry exists it only starts and stops the logger.
#include "base/logger.h"

#include <memory>

int main(int, char**) {
    QEV_logger::loggerThread* logger = QEV_logger::createGlobalLogger();
    logger->addElement(std::make_unique<QEV_logger::consoleLogger_element>("tw_relx2"));
    logger->start();
    QEV_logger::log(QEV_logger::infoMessage("[MAIN] tw_relx2 logger started; the server body is not built yet"));
    QEV_logger::destroyGlobalLogger();
    return 0;
}
