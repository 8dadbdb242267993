#pragma once

// The console's preferences, kept with QSettings under the vendor's key: the
// main window's values (hosts, auto-connect, geometry, colours, refresh), the
// rule tree's column layout, and the certificates trusted by fingerprint.
// The password is never written here; it goes to the keyring.

#include <QRect>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <vector>

class QAction;
class QTreeView;

namespace qb {

class TGUISettings;

QSettings Preferences();

// The fingerprint trusted for "host:port", or "".
QString TrustedFingerprint(const QString& host_port);
// Trusts the fingerprint for "host:port", replacing an older one.
void TrustFingerprint(const QString& host_port, const QString& fingerprint);

// The values of the section "Main".
struct TConsolePreferences {
    QStringList recent_hosts;
    QString last_host;
    bool auto_connect = false;
    // Only while auto-connect is on: the last host's password from the keyring.
    QString saved_password;
    bool have_saved_password = false;
    // The window's normal geometry, fitted to the screen; state 2 is maximised.
    QRect geometry;
    int window_state = 0;
    int double_click_action = 0;
    int refresh_interval = 0;  // 0, 10, 30 or 60 seconds
    bool log_oldest_first = false;
    bool log_errors_only = false;

    // Reads the section; the display colours go into settings.
    void Load(TGUISettings& settings);
    // Writes the section; geometry only for state 0 (normal).
    void Save(const TGUISettings& settings) const;
};

// The rule tree's columns: visibility (mirrored by the column menu's
// actions, one per column), width and position.
void LoadColumnLayout(QTreeView& view, const std::vector<QAction*>& column_actions);
void SaveColumnLayout(const QTreeView& view);

}  // namespace qb
