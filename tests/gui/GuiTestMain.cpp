// Runs every registered console test class. The preferences go to a scratch
// folder (XDG_CONFIG_HOME), never to the user's own.

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>

#include "gui/GuiTests.h"

namespace qb::guitest {

std::vector<TFactory>& Registry() {
    static std::vector<TFactory> registry;
    return registry;
}

}  // namespace qb::guitest

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    // Nor the user's keyring: only one that tests/gui/with_keyring.sh made.
    if (qEnvironmentVariableIsEmpty("QB_TEST_KEYRING")) {
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenbrook-tests");
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quenbrook"));
    QApplication::setOrganizationName(QStringLiteral("Brandlewick"));
    // QB_GUI_TEST_CLASS runs one class, so that test functions can be named
    // on the command line (the other classes would not know them).
    const QString only = qEnvironmentVariable("QB_GUI_TEST_CLASS");
    int failed = 0;
    for (const auto& factory : qb::guitest::Registry()) {
        std::unique_ptr<QObject> test = factory();
        const QString name = QString::fromLatin1(test->metaObject()->className());
        if (!only.isEmpty() && name != only && !name.endsWith("::" + only)) continue;
        failed += QTest::qExec(test.get(), argc, argv);
    }
    return failed == 0 ? 0 : 1;
}
