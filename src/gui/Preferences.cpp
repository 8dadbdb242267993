/*
 * Keeps the console's preferences in QSettings. A Main group holds the connection, window, colour
 * and log options, a Columns group holds the rule tree's column layout, and a separate list holds
 * trusted certificate fingerprints. Every function opens its own QSettings through Preferences, so
 * none keeps state between calls. TConsolePreferences::Load fills its own fields and the colours
 * of a TGUISettings, using the current colours as defaults. Save writes them back and hands the
 * password to PasswordStore. LoadColumnLayout and SaveColumnLayout read and write the visibility,
 * width and visual position of each column key.
 */
#include "gui/Preferences.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QScreen>
#include <QTreeView>
#include <algorithm>
#include <utility>

#include "gui/PasswordStore.h"
#include "gui/TreeData.h"
#include "gui/Types.h"

namespace qb {

namespace {

// Passes an explicit length, so the view needs no terminating NUL.
QString Q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Certificates trusted by their fingerprints, one "host:port fingerprint"
// entry per core.
const QString kTrustedCertificates = QStringLiteral("TrustedCertificates");

}  // namespace

QSettings Preferences() {
    // A fresh object on each call; its writes reach the store when it is destroyed or synced.
    return QSettings(QStringLiteral("Brandlewick"), QStringLiteral("Quenbrook"));
}

QString TrustedFingerprint(const QString& host_port) {
    const QStringList entries = Preferences().value(kTrustedCertificates).toStringList();
    for (const QString& entry : entries) {
        // Each entry splits on single spaces. An entry that does not give exactly two words is
        // skipped, and no match returns an empty string.
        const QStringList words = entry.split(' ');
        if (words.size() == 2 && words[0] == host_port) return words[1];
    }
    return {};
}

void TrustFingerprint(const QString& host_port, const QString& fingerprint) {
    QSettings prefs = Preferences();
    QStringList entries = prefs.value(kTrustedCertificates).toStringList();
    // Any older entry for the same host:port is dropped first, so each core keeps at most one
    // fingerprint.
    entries.removeIf([&](const QString& e) { return e.section(' ', 0, 0) == host_port; });
    entries.append(host_port + ' ' + fingerprint);
    prefs.setValue(kTrustedCertificates, entries);
}

void TConsolePreferences::Load(TGUISettings& settings) {
    QSettings prefs = Preferences();
    prefs.beginGroup(QStringLiteral("Main"));
    recent_hosts = prefs.value(QStringLiteral("RecentHosts"), QStringLiteral("localhost"))
                       .toString()
                       .split(',', Qt::SkipEmptyParts);
    last_host = prefs.value(QStringLiteral("LastUsedHost"), QStringLiteral("localhost")).toString();
    auto_connect = prefs.value(QStringLiteral("AutoConnect"), false).toBool();
    // The password is kept in the keyring. One left in the file by an older
    // console is moved there (or used this once) and the file loses it on
    // the next save.
    const QString plain = prefs.value(QStringLiteral("LastUsedPass")).toString();
    have_saved_password = false;
    saved_password.clear();
    // Without auto-connect the keyring is not read and no password is loaded.
    if (auto_connect) {
        if (!plain.isEmpty()) PasswordStore::Save(last_host.toStdString(), plain.toStdString());
        // The keyring's copy wins. The plain one is used only when the keyring returns nothing,
        // for example when no keyring answers.
        if (auto stored = PasswordStore::Load(last_host.toStdString())) {
            saved_password = Q(*stored);
            have_saved_password = true;
        } else if (!plain.isEmpty()) {
            saved_password = plain;
            have_saved_password = true;
        }
    }
    const QSize design(889, 582);
    const QRect screen = QApplication::primaryScreen() != nullptr
                             ? QApplication::primaryScreen()->availableGeometry()
                             : QRect(0, 0, 1024, 768);
    const int width = prefs.value(QStringLiteral("Width"), design.width()).toInt();
    const int height = prefs.value(QStringLiteral("Height"), design.height()).toInt();
    // With no saved position the window is centred. On a 1920 by 1040 area at the origin with the
    // default width of 889, left is 960 - 444 = 516.
    const int left = prefs.value(QStringLiteral("Left"), screen.center().x() - width / 2).toInt();
    const int top = prefs.value(QStringLiteral("Top"), screen.center().y() - height / 2).toInt();
    geometry = QRect(left, top, width, height);
    // A stored minimised state starts the window normal.
    window_state = prefs.value(QStringLiteral("State"), 0).toInt() == 2 ? 2 : 0;
    // Each colour defaults to the value already in settings, so an unset key leaves it unchanged.
    settings.recv_color = prefs.value(QStringLiteral("RecvColor"), settings.recv_color).toUInt();
    settings.send_color = prefs.value(QStringLiteral("SendColor"), settings.send_color).toUInt();
    settings.one_way_color =
        prefs.value(QStringLiteral("OneWayColor"), settings.one_way_color).toUInt();
    settings.inactive_color =
        prefs.value(QStringLiteral("InactiveColor"), settings.inactive_color).toUInt();
    double_click_action = prefs.value(QStringLiteral("RuleDoubleClickAction"), 0).toInt();
    const int interval = prefs.value(QStringLiteral("AutoRefreshInterval"), 0).toInt();
    // Only 10, 30 and 60 are kept; any other stored value, for example 15, loads as 0.
    refresh_interval = interval == 10 || interval == 30 || interval == 60 ? interval : 0;
    log_oldest_first = prefs.value(QStringLiteral("LogShowOldestFirst"), false).toBool();
    log_errors_only = prefs.value(QStringLiteral("LogShowErrorsOnly"), false).toBool();
    prefs.endGroup();
}

void TConsolePreferences::Save(const TGUISettings& settings) const {
    QSettings prefs = Preferences();
    prefs.beginGroup(QStringLiteral("Main"));
    prefs.setValue(QStringLiteral("RecentHosts"), recent_hosts.join(','));
    prefs.setValue(QStringLiteral("LastUsedHost"), last_host);
    // Never the password itself: that goes to the keyring, for the last host
    // only, and only while auto-connect is on.
    prefs.setValue(QStringLiteral("LastUsedPass"), QString());
    // All stored passwords are cleared first, so a changed host or a switched-off auto-connect
    // leaves none behind.
    PasswordStore::ForgetAll();
    if (auto_connect && have_saved_password) {
        PasswordStore::Save(last_host.toStdString(), saved_password.toStdString());
    }
    prefs.setValue(QStringLiteral("AutoConnect"), auto_connect);
    prefs.setValue(QStringLiteral("State"), window_state);
    // Geometry is written only in state 0, so a maximised window leaves the last normal bounds in
    // the file.
    if (window_state == 0) {
        prefs.setValue(QStringLiteral("Left"), geometry.x());
        prefs.setValue(QStringLiteral("Top"), geometry.y());
        prefs.setValue(QStringLiteral("Width"), geometry.width());
        prefs.setValue(QStringLiteral("Height"), geometry.height());
    }
    prefs.setValue(QStringLiteral("RecvColor"), settings.recv_color);
    prefs.setValue(QStringLiteral("SendColor"), settings.send_color);
    prefs.setValue(QStringLiteral("OneWayColor"), settings.one_way_color);
    prefs.setValue(QStringLiteral("InactiveColor"), settings.inactive_color);
    prefs.setValue(QStringLiteral("RuleDoubleClickAction"), double_click_action);
    prefs.setValue(QStringLiteral("AutoRefreshInterval"), refresh_interval);
    prefs.setValue(QStringLiteral("LogShowOldestFirst"), log_oldest_first);
    prefs.setValue(QStringLiteral("LogShowErrorsOnly"), log_errors_only);
    prefs.endGroup();
    // sync writes the file now rather than when prefs is destroyed.
    prefs.sync();
}

// column_actions must hold one entry for each of the kColumnCount logical columns, indexed the
// same way.
void LoadColumnLayout(QTreeView& view, const std::vector<QAction*>& column_actions) {
    QSettings prefs = Preferences();
    prefs.beginGroup(QStringLiteral("Columns"));
    QHeaderView* header = view.header();
    std::vector<std::pair<int, int>> positions;
    for (int c = 0; c < kColumnCount; ++c) {
        const TRuleColumnInfo& info = kRuleColumns[static_cast<size_t>(c)];
        const QString key = Q(ColumnKey(c));
        const bool visible = prefs.value(key + QStringLiteral("State"), info.visible).toBool();
        column_actions[static_cast<size_t>(c)]->setChecked(visible);
        view.setColumnHidden(c, !visible);
        view.setColumnWidth(c, prefs.value(key + QStringLiteral("Width"), info.width).toInt());
        // Each pair holds a saved visual position and its logical column; with no saved position,
        // a column defaults to its own index.
        positions.emplace_back(prefs.value(key + QStringLiteral("Pos"), c).toInt(), c);
    }
    // Sorting by position, with ties broken by logical index, gives the visual order. For example,
    // saved positions 2, 0, 1 for columns 0, 1, 2 give the order 1, 2, 0.
    std::sort(positions.begin(), positions.end());
    for (int visual = 0; visual < static_cast<int>(positions.size()); ++visual) {
        const int logical = positions[static_cast<size_t>(visual)].second;
        // Slots are filled left to right, so columns already placed stay put: each move takes a
        // column from a slot at or to the right of visual and shifts only later slots.
        header->moveSection(header->visualIndex(logical), visual);
    }
    prefs.endGroup();
}

void SaveColumnLayout(const QTreeView& view) {
    QSettings prefs = Preferences();
    prefs.beginGroup(QStringLiteral("Columns"));
    for (int c = 0; c < kColumnCount; ++c) {
        const QString key = Q(ColumnKey(c));
        prefs.setValue(key + QStringLiteral("State"), !view.isColumnHidden(c));
        prefs.setValue(key + QStringLiteral("Width"), view.columnWidth(c));
        // The visual index is what gets saved, which is the value LoadColumnLayout sorts on.
        prefs.setValue(key + QStringLiteral("Pos"), view.header()->visualIndex(c));
    }
    prefs.endGroup();
    prefs.sync();
}

}  // namespace qb
