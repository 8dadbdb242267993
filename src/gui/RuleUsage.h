#pragma once

// "Rule Usage for %s": one rule's streams with a 30-second chart, its daily
// usage (days expand into streams for tracking rules), its quota usage per
// stream and its quota boosts. Modal; each page loads when it is shown.
//
// Also the refresh choice both usage windows share ("Off", "1 sec", "5 secs",
// "10 secs"; not stored, "Off" at start).

#include <QDialog>
#include <QStyledItemDelegate>
#include <memory>

#include "common/QuotaBoosts.h"
#include "common/Quotas.h"
#include "common/Usage.h"
#include "gui/Types.h"
#include "gui/UsageChart.h"

class QAction;
class QActionGroup;
class QLabel;
class QMenu;
class QTabWidget;
class QTimer;
class QToolBar;
class QTreeView;

namespace qb {

class TCtrl;
class TUsageTreeModel;

// The shared refresh frequency.
class TUsageRefresh {
public:
    TUsageRefresh() = delete;
    static QActionGroup* Group();
    // 0 for "Off".
    static int Seconds();
    static void SetSeconds(int seconds);
    // A menu of the four choices for a refresh button.
    static QMenu* NewMenu(QWidget* parent);
};

// Paints a percentage cell as a gauge (0 to 100, suffix "%").
class TGaugeDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};

class TfmRuleUsage : public QDialog {
    Q_OBJECT

public:
    enum TPage { pgGeneral, pgUsage, pgQuota, pgBoost };

    TfmRuleUsage(TCtrl& ctrl, uint32_t rule_id, QWidget* parent = nullptr);
    ~TfmRuleUsage() override;

    void LoadStreams();
    void LoadDays();
    void LoadQuota();
    void LoadBoosts();
    void ResetUsage();
    void AddBoost();
    void DeleteBoost();
    // The one-second timer's handler; public for tests.
    void Tick();

    QTabWidget* Pages() const { return pages_; }
    QTreeView* StreamView() const { return stream_view_; }
    QTreeView* DayView() const { return day_view_; }
    QTreeView* QuotaView() const { return quota_view_; }
    QTreeView* BoostView() const { return boost_view_; }
    TRateChart* Chart() const { return chart_; }
    QAction* ResetAction() const { return reset_; }
    QAction* AddBoostAction() const { return add_boost_; }
    QAction* DeleteBoostAction() const { return delete_boost_; }
    QLabel* QuotaTypeLabel() const { return quota_type_; }
    QLabel* QuotaExpiresLabel() const { return quota_expires_; }
    const TGUIRuleStreamList& Streams() const { return streams_; }
    const TQuotaBoostList& Boosts() const { return boosts_; }

private:
    QWidget* BuildGeneral();
    QWidget* BuildUsage();
    QWidget* BuildQuota();
    QWidget* BuildBoost();
    QToolBar* NewToolBar(QWidget* parent, QTreeView* save_view, bool refresh);
    void PageShown(int page);
    void FillStreams();
    void DrawChart();
    void ExpandDay(const QModelIndex& index);
    void UpdateActions();
    // The stream's text and its rank in the stream list's order (0: unknown).
    std::pair<std::string, uint64_t> StreamCell(uint32_t stream_id) const;
    std::string BoostKey() const;
    void Guard(const std::function<void()>& fn);

    TCtrl& ctrl_;
    uint32_t rule_id_;
    uint32_t quota_id_ = 0;
    bool tracking_ = false;

    TGUIRuleStreamList streams_;
    TQuotaBoostList boosts_;
    TVolumeThreshold boost_total_;

    QTabWidget* pages_;
    QTreeView* stream_view_ = nullptr;
    TUsageTreeModel* stream_model_ = nullptr;
    TRateChart* chart_ = nullptr;
    QTreeView* day_view_ = nullptr;
    TUsageTreeModel* day_model_ = nullptr;
    QTreeView* quota_view_ = nullptr;
    TUsageTreeModel* quota_model_ = nullptr;
    QLabel* quota_type_ = nullptr;
    QLabel* quota_expires_ = nullptr;
    QTreeView* boost_view_ = nullptr;
    TUsageTreeModel* boost_model_ = nullptr;
    QAction* reset_ = nullptr;
    QAction* add_boost_ = nullptr;
    QAction* delete_boost_ = nullptr;
    QTimer* timer_;
    uint64_t ticks_ = 0;
    bool in_tick_ = false;
    bool days_sorted_ = false;
    bool quota_sorted_ = false;
};

// Opens the window for the rule, modally.
void ShowRuleUsage(TCtrl& ctrl, uint32_t rule_id, QWidget* parent);

}  // namespace qb
