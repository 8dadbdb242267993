// The administration console.

#include <QApplication>
#include <QTimer>

#include "gui/Main.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quenbrook"));
    QApplication::setOrganizationName(QStringLiteral("Brandlewick"));
    QApplication::setApplicationDisplayName(QStringLiteral("Brandlewick Quenbrook"));
    qb::TfmGUIMain window;
    window.show();
    // The zero-delay single shot runs StartUp on the event loop's first pass, after show(). The
    // window outlives exec(), so capturing it by reference holds.
    QTimer::singleShot(0, &window, [&window] { window.StartUp(); });
    return QApplication::exec();
}
