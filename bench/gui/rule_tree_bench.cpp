// The console's rule tree with 10,000 rules of three streams each: from the
// reply document to a painted window (parse, sort the streams, reset the
// model, lay out and paint the visible rows), and a reload that keeps the
// expanded rules and the selection as a refresh does.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QScrollBar>
#include <QTreeView>
#include <string>

#include "gui/Ctrl.h"
#include "gui/RuleTree.h"

namespace {

constexpr int kRules = 10000;
constexpr int kStreams = 3;

std::string RulesReply() {
    std::string xml = "<root><items>";
    for (int i = 1; i <= kRules; ++i) {
        const std::string id = std::to_string(i);
        xml += "<item><id>" + id + "</id><name>rule " + id +
               "</name><enabled>1</enabled><direction>" + std::to_string(i % 3) +
               "</direction><protocol>2</protocol><ratetype>0</ratetype><srcaddr><addrtype>2"
               "</addrtype><asstring>10.77.1." +
               std::to_string(i % 250 + 1) +
               "</asstring></srcaddr><dstaddr/><srcport/><dstport><porttype>1</porttype>"
               "<asstring>80,443</asstring></dstport><mappingport/><ratevalue><asstring>"
               "100000</asstring></ratevalue><tracking>2</tracking><hwaddrmatch/><ipheadmatch/>"
               "<timepenalty/><sizepenalty/><connpenalty/><widethrottle/><notifications/>"
               "<streams>";
        for (int s = 0; s < kStreams; ++s) {
            xml += "<stream><id>" + std::to_string(i * kStreams + s) +
                   "</id><addrtype>0</addrtype><addrdata>10.77.2." + std::to_string(200 - s) +
                   "</addrdata><recvbytes>123456</recvbytes><sendbytes>6543</sendbytes>"
                   "<ratevalue><asstring>Unlimited</asstring></ratevalue><recvsamples><asstring>"
                   "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,"
                   "29,30</asstring></recvsamples><sendsamples><asstring>5,4,3,2,1</asstring>"
                   "</sendsamples><quotausage>0</quotausage></stream>";
        }
        xml += "</streams></item>";
    }
    return xml +
           "</items><command>XmlGetRules</command><status><value>1</value><message/>"
           "</status></root>";
}

// The members are built in declaration order and destroyed in reverse. ctrl must exist before
// model, which is built from it, and view goes away before the model it displays.
struct TFixture {
    qb::TCtrl ctrl;
    qb::TRuleTreeModel model{ctrl};
    QTreeView view;
    std::string reply = RulesReply();

    TFixture() {
        view.setModel(&model);
        // The delegate's parent is the view, so the view deletes it.
        view.setItemDelegate(new qb::TRuleTreeDelegate(ctrl, model, &view));
        view.setUniformRowHeights(true);
        view.setSelectionMode(QAbstractItemView::ExtendedSelection);
        view.setSelectionBehavior(QAbstractItemView::SelectRows);
        // With a fixed size, every pass lays out and paints the same number of visible rows.
        view.resize(1500, 800);
        view.show();
    }

    void Load() {
        // BeginReload and EndReload bracket the parse, the load and the stream sort, so the view
        // sees one reset.
        model.BeginReload();
        qb::TCMDReader reader(reply);
        reader.Load();
        ctrl.Rules().LoadFromXML(reader, "items");
        ctrl.Rules().SortStreams();
        model.EndReload();
    }

    void Paint() {
        view.doItemsLayout();
        // repaint() paints at once rather than queueing an update, so the painting falls inside
        // the timing.
        view.viewport()->repaint();
    }
};

// The fixture is built once, outside any timing, on first use. Both benchmarks share it, so the
// refresh starts from whatever the first benchmark left behind.
TFixture& Fixture() {
    static TFixture fixture;
    return fixture;
}

void BM_ReplyToPaintedTree(benchmark::State& state) {
    TFixture& f = Fixture();
    for (auto _ : state) {
        f.Load();
        f.Paint();
    }
    state.counters["rules"] = f.ctrl.Rules().Count();
    state.counters["streams"] = f.ctrl.Rules().StreamCount();
}
BENCHMARK(BM_ReplyToPaintedTree)->Unit(benchmark::kMillisecond)->Iterations(5);

// A refresh: remember 100 expanded rules and 50 selected ones by ID, reload,
// restore both and the scroll position.
void BM_RefreshKeepingState(benchmark::State& state) {
    TFixture& f = Fixture();
    f.Load();
    // Rows 0, 100, … 9900 give 100 expanded rules, and rows 5000 to 5049 give 50 selected ones.
    for (int row = 0; row < kRules; row += 100) f.view.expand(f.model.index(row, 0));
    for (int row = 5000; row < 5050; ++row) {
        f.view.selectionModel()->select(f.model.index(row, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    f.view.scrollTo(f.model.index(5000, 0));
    for (auto _ : state) {
        std::vector<uint32_t> expanded, selected;
        // Rule IDs are saved instead of indexes, because the reload resets the model and its old
        // indexes no longer hold.
        for (int row = 0; row < f.model.rowCount(); ++row) {
            const QModelIndex index = f.model.index(row, 0);
            if (f.view.isExpanded(index)) expanded.push_back(f.model.AsRule(index)->ID());
        }
        for (const QModelIndex& index : f.view.selectionModel()->selectedRows()) {
            selected.push_back(f.model.AsRule(index)->ID());
        }
        const int scroll = f.view.verticalScrollBar()->value();
        // Updates are off so that the reload and the restore cause no paints in between. They are
        // turned back on before the timed Paint.
        f.view.setUpdatesEnabled(false);
        f.Load();
        for (uint32_t id : expanded) f.view.setExpanded(f.model.IndexOfRuleID(id), true);
        QItemSelection selection;
        for (uint32_t id : selected) {
            const QModelIndex index = f.model.IndexOfRuleID(id);
            selection.select(index, index);
        }
        // The whole saved selection is applied in one call, with ClearAndSelect replacing whatever
        // was selected.
        f.view.selectionModel()->select(
            selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        f.view.verticalScrollBar()->setValue(scroll);
        f.view.setUpdatesEnabled(true);
        f.Paint();
        // A refresh that does not bring back all 50 selected rows is reported as an error.
        if (f.view.selectionModel()->selectedRows().size() != 50)
            state.SkipWithError("selection lost");
    }
}
BENCHMARK(BM_RefreshKeepingState)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    // Uses the offscreen platform unless one is already set, so the benchmark runs with no
    // display. This must happen before QApplication is constructed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // QApplication strips the Qt options it knows from argc and argv first. The benchmark library
    // then parses what is left.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
