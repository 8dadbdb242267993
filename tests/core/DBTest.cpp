/*
 * Tests the SQLite store TCoreDB end to end: the schema of a fresh file, the CHECK constraints and
 * foreign keys it enforces, and upgrades from every older schema version. It also covers rollback
 * of a failed or killed upgrade step, restore of uploaded backups, refusal of newer files, folder
 * and file modes, and the exact text of settings. Old databases are rebuilt from SQL history
 * files, a base script plus one block per version, and filled with fixture rows through TRawDB, a
 * second plain connection that also reads results back outside TCoreDB. An upgrade is judged by
 * comparing a schema signature with that of a fresh database and by reading every fixture row
 * back.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "ScratchDir.h"
#include "core/store/DB.h"

namespace qb {
namespace {

namespace fs = std::filesystem;

using TRows = std::vector<std::vector<std::string>>;

// A plain connection beside the one under test: builds old databases and
// looks at the result without going through TCoreDB.
class TRawDB {
public:
    // A failed open is recorded, not thrown. The destructor still closes whatever handle
    // sqlite3_open produced.
    explicit TRawDB(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << path;
        }
    }
    ~TRawDB() { sqlite3_close(db_); }

    // One or more statements; false (and the message in last_error) on failure.
    bool Exec(const std::string& sql) {
        char* msg = nullptr;
        // sqlite3_exec runs each statement in the text in turn, so one call runs a whole script.
        // The error text it allocates is copied and then freed.
        const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
        last_error = msg != nullptr ? msg : "";
        sqlite3_free(msg);
        return rc == SQLITE_OK;
    }
    // ASSERT_TRUE returns only from this helper. A failure skips the rest of this helper, but the
    // calling test goes on with its failure already recorded.
    void MustExec(const std::string& sql) { ASSERT_TRUE(Exec(sql)) << last_error << "\n" << sql; }

    // Each column is read as text, and NULL becomes the marker "<null>", which CompactColumns uses
    // to spot a missing default. A statement that fails to prepare is recorded and yields no rows.
    TRows Rows(const std::string& sql) {
        TRows rows;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(db_) << "\n" << sql;
            return rows;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                const auto* text = sqlite3_column_text(stmt, c);
                row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "<null>");
            }
            rows.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        return rows;
    }
    std::string Cell(const std::string& sql) {
        TRows rows = Rows(sql);
        return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
    }
    std::string Column(const std::string& sql) {
        std::string out;
        // Joins the first column of all rows with commas. No rows give the empty string, which
        // several checks expect for tables an older version lacked.
        for (const auto& row : Rows(sql)) out += (out.empty() ? "" : ",") + row.at(0);
        return out;
    }

    std::string last_error;

private:
    sqlite3* db_ = nullptr;
};

// Reads the whole file as one string, which also serves for byte-for-byte comparison of database
// files. A file that cannot be opened records a failure and reads as empty.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// history_v0.sql, and the blocks of history_steps.sql keyed by the version
// they lead to.
const std::string& HistoryBase() {
    // Read once per process and kept.
    static const std::string sql = ReadFile(QB_TEST_DATA_DIR "/db/history_v0.sql");
    return sql;
}
const std::map<int, std::string>& HistorySteps() {
    // Built once. Lines before the first marker are dropped, and each marker line starts a new
    // block that includes the marker itself.
    static const std::map<int, std::string> steps = [] {
        std::map<int, std::string> out;
        std::istringstream in(ReadFile(QB_TEST_DATA_DIR "/db/history_steps.sql"));
        int version = 0;
        for (std::string line; std::getline(in, line);) {
            // "-- version " is 11 characters long, so atoi reads the number after it: the line "--
            // version 3" starts block 3.
            if (line.rfind("-- version ", 0) == 0) version = std::atoi(line.c_str() + 11);
            if (version > 0) out[version] += line + "\n";
        }
        return out;
    }();
    return steps;
}

// Everything about the schema that can be read back, one line per fact:
// objects, columns (type, NOT NULL, default, key), foreign keys, index keys.
// CHECK constraints are not visible here; the tests probe them with rows.
std::string SchemaSignature(TRawDB& raw) {
    // One header line per object, ordered by type and then name, so two signatures are equal only
    // when the same objects exist with the same details.
    std::string out;
    for (const auto& obj : raw.Rows("SELECT type, name, tbl_name FROM sqlite_master "
                                    "ORDER BY type, name")) {
        out += obj[0] + " " + obj[1] + " on " + obj[2] + "\n";
        if (obj[0] == "table") {
            // table_info rows hold cid, name, type, notnull, default and pk. The cid is skipped,
            // but the row order still follows column order.
            for (const auto& c : raw.Rows("PRAGMA table_info(" + obj[1] + ")")) {
                out += "  col " + c[1] + " " + c[2] + " nn=" + c[3] + " dflt=" + c[4] +
                       " pk=" + c[5] + "\n";
            }
            // In foreign_key_list, columns 2 to 6 are the target table, the source column, the
            // target column, and the update and delete actions.
            for (const auto& f : raw.Rows("PRAGMA foreign_key_list(" + obj[1] + ")")) {
                out += "  fk " + f[3] + " -> " + f[2] + "." + f[4] + " upd=" + f[5] +
                       " del=" + f[6] + "\n";
            }
        } else if (obj[0] == "index") {
            // Uniqueness comes from the owning table's index list, and the key columns come from
            // index_info in key order. Triggers and views get only their header line.
            out +=
                "  unique=" +
                raw.Cell("SELECT \"unique\" FROM pragma_index_list('" + obj[2] +
                         "') WHERE name = '" + obj[1] + "'") +
                " keys=" +
                raw.Column("SELECT name FROM pragma_index_info('" + obj[1] + "') ORDER BY seqno") +
                "\n";
        }
    }
    return out;
}

// Columns of a table in a compact form: NAME TYPE, "!" for NOT NULL,
// "=default", "*n" for the n-th primary key column.
std::string CompactColumns(TRawDB& raw, const std::string& table) {
    std::string out;
    for (const auto& c : raw.Rows("PRAGMA table_info(" + table + ")")) {
        if (!out.empty()) out += ", ";
        out += c[1] + " " + c[2];
        // For example, a NOT NULL integer primary key reads "ID INTEGER ! *1". A default keeps its
        // SQL text as declared, such as "=datetime(CURRENT_TIMESTAMP, 'localtime')".
        if (c[3] == "1") out += " !";
        if (c[4] != "<null>") out += " =" + c[4];
        if (c[5] != "0") out += " *" + c[5];
    }
    return out;
}

int FileMode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Keeps only the permission, set-id and sticky bits. A failed stat is recorded, and the zeroed
    // struct then reads as 0.
    return static_cast<int>(st.st_mode & 07777);
}

class DBTest : public ::testing::Test {
protected:
    // Each test gets paths under its own scratch folder. The database folder is a subfolder, so a
    // test can create, remove or block it.
    void SetUp() override {
        root_ = scratch_.Str();
        dir_ = root_ + "/data";
        path_ = TCoreDB::FilePath(dir_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // A database as a release of the given schema version left it, with rows
    // in every table that version has. IDs are sparse on purpose.
    void BuildHistoric(int version) {
        // TRawDB creates the file but not its folder.
        fs::create_directories(dir_);
        TRawDB raw(path_);
        raw.MustExec("PRAGMA synchronous = OFF");  // a fixture: no need to wait for the disk
        raw.MustExec(HistoryBase());
        // Steps apply in order, each block turning version v-1 into v, so version 0 is the base
        // script alone.
        for (int v = 1; v <= version; ++v) raw.MustExec(HistorySteps().at(v));
        // Recorded the way an older release left it. The upgrade reads this value and advances it
        // one step at a time, as the failure test shows.
        raw.MustExec("PRAGMA user_version = " + std::to_string(version));
        // Foreign keys are enforced for the fixture rows, so each row must reference an existing
        // parent.
        raw.MustExec("PRAGMA foreign_keys = ON");
        // Rule 42 uses quota 7, schedule 3, mapping 5 and notification 11, and it owns stream 100.
        // Rule 17 owns stream 205 and uses none of them. The two rules serve the cascade checks
        // and the checks on the rebuilt RULE table.
        raw.MustExec(R"(
INSERT INTO QUOTA (ID, NAME, INITIAL_RATE_IN, INITIAL_RATE_OUT, REDUCED_RATE_IN, REDUCED_RATE_OUT,
  THRESHOLD_IN, THRESHOLD_OUT, SMOOTH_DROP, PERIOD, HOURS, COUNT_METHOD)
  VALUES (7, 'Daily', 1000, 2000, 100, 200, 5000000, 6000000, 1, 2, 1, 0),
         (9, 'Monthly', 0, 0, 10, 20, 1, 2, 0, 4, 3, 1);
INSERT INTO SCHEDULE (ID, NAME, MON, TUE, WED, THU, FRI, SAT, SUN) VALUES (3, 'Office',
  '000000001111111110000000', '000000001111111110000000', '000000001111111110000000',
  '000000001111111110000000', '000000001111111110000000', '000000000000000000000000',
  '000000000000000000000000');
INSERT INTO MAPPING (ID, NAME, MAPPING_TYPE, LOCAL_PORT, REDIRECT_URL)
  VALUES (5, 'Portal', 1, 8080, 'http://portal/');
INSERT INTO NOTIFICATION (ID, NAME, NOTIFICATION_TYPE, SUBJECT, BODY_TEXT)
  VALUES (11, 'Exceeded', 2, 'Quota', 'Body');
INSERT INTO RULE (ID, NAME, POS, ENABLED, COMBINED, DIRECTION, PROTOCOL, RATE_TYPE, RATE_IN,
  RATE_OUT, QUOTA_ID, SCHEDULED, SCHEDULE_ID, MAPPED, MAPPING_ID, MAPPING_PORT_TYPE,
  MAPPING_PORT, ADAPTER_ID, SRC_ADDR_TYPE, SRC_ADDR_VALUE, DST_ADDR_TYPE, DST_ADDR_VALUE,
  SRC_PORT_TYPE, DST_PORT_TYPE, SRC_PORT, DST_PORT, TRACKING,
  TIME_PENALTY_ENABLED, TIME_PENALTY_THRESHOLD, TIME_PENALTY_REDUCTION,
  SIZE_PENALTY_ENABLED, SIZE_PENALTY_THRESHOLD, SIZE_PENALTY_REDUCTION,
  CONN_PENALTY_ENABLED, CONN_PENALTY_THRESHOLD, CONN_PENALTY_REDUCTION,
  FLOOD_PENALTY_ENABLED, MATCH_HWADDR_TYPE, MATCH_HWADDR_VALUE, MATCH_IPHEAD_TYPE,
  MATCH_IPHEAD_VALUE, DPI_MASK, USER_PASSWORD, USER_EMAIL, FLAGS)
  VALUES (42, 'Office users', 1, 1, 0, 3, 1, 1, 0, 0, 7, 1, 3, 1, 5, 1, '80', 305419896,
          2, '10.0.0.1', 4, '10.1.0.0-10.1.255.255', 0, 1, NULL, '443', 1,
          1, 60, 100, 0, 0, 50, 1, 10, 75, 1, 1, '001122334455', 2, 16, 5, '007',
          'a@b.example', 3),
         (17, 'Everything else', 2, 0, 1, 3, 0, 0, 5000, 6000, NULL, 0, NULL, 0, NULL, 0,
          NULL, 0, 0, NULL, 1, NULL, 0, 0, NULL, NULL, 0,
          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, NULL, 0, NULL, 0, NULL, NULL, 0);
INSERT INTO RULE_NOTIFICATION (RULE_ID, NOTIFICATION_ID) VALUES (42, 11);
INSERT INTO STREAM (ID, RULE_ID, ADDR_TYPE, ADDR_VALUE)
  VALUES (100, 42, 0, '10.0.0.5'), (205, 17, 1, '001122334455');
INSERT INTO ADDR_GROUP (ID, NAME) VALUES (8, 'Printers');
INSERT INTO ADDR_GROUP_ENTRY (ADDR_TYPE, ADDR_VALUE, INVERTED, COMMENT, GROUP_ID)
  VALUES (2, '192.168.1.9', 0, 'hall', 8);
INSERT INTO CONFIG (PARAM_NAME, PARAM_VALUE)
  VALUES ('dates.week.begins', 2), ('queue.maxsize', 750), ('label.recv', 'In');
INSERT INTO BRIDGE (ID, NAME, SRC_ADAPTER_ID, DST_ADAPTER_ID) VALUES (4, 'br', 11, 12);
INSERT INTO EVENT (ID, MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE)
  VALUES (1000, 'Started', '2024-03-07 10:00:00', 2);
INSERT INTO HOUR_USAGE (STREAM_ID, DAY, HOUR, RECV_BYTES, SEND_BYTES)
  VALUES (100, '2024-03-07', 10, 1000, 2000), (100, '2024-03-07', 11, 500, 700),
         (205, '2024-03-08', 0, 1, 2);
-- a day whose hours were purged, and a day total that drifted from its hours
INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES) VALUES (205, '2024-03-01', 77, 88);
UPDATE DAY_USAGE SET RECV_BYTES = 999 WHERE STREAM_ID = 205 AND DAY = '2024-03-08';
)");
        // Rows for tables and columns that first appear at later versions: QUOTA_BOOST from 3,
        // WEBFILE from 4, CLEANUP_ENABLED from 8 and ADAPTER from 9.
        if (version >= 3) {
            raw.MustExec(
                "INSERT INTO QUOTA_BOOST (RULE_ID, QUOTA_ID, THRESHOLD_IN, THRESHOLD_OUT, "
                "EFFECTIVE, COMMENT) VALUES (42, 7, 1000, 2000, '2024-03-07 10:00:00', 'extra')");
        }
        if (version >= 4) {
            raw.MustExec(
                "INSERT INTO WEBFILE (ID, NAME, BYTES) VALUES (6, 'logo.png', x'89504E47')");
        }
        if (version >= 8) raw.MustExec("UPDATE ADDR_GROUP SET CLEANUP_ENABLED = 1 WHERE ID = 8");
        if (version >= 9) {
            raw.MustExec("INSERT INTO ADAPTER (ID, NAME, DESC) VALUES (123456, 'eth0', 'Uplink')");
        }
    }

    // What every database built by BuildHistoric(from) must hold after the
    // upgrade, schema and rows.
    void ExpectUpgradedFrom(int from) { ExpectUpgradedFrom(from, path_); }
    void ExpectUpgradedFrom(int from, const std::string& path) {
        SCOPED_TRACE("upgraded from version " + std::to_string(from));
        // Static, so the fresh database is made once, in the folder of the first test that gets
        // here. Later calls reuse only the text, which stays valid after that folder is removed.
        static const std::string fresh_signature = [this] {
            const std::string fresh_dir = root_ + "/fresh";
            { TCoreDB fresh(fresh_dir); }
            TRawDB raw(TCoreDB::FilePath(fresh_dir));
            return SchemaSignature(raw);
        }();
        TRawDB raw(path);
        // The version must be current, the schema must match a fresh file exactly, and the file
        // must show no integrity errors and no dangling references.
        EXPECT_EQ(raw.Cell("PRAGMA user_version"), "10");
        EXPECT_EQ(SchemaSignature(raw), fresh_signature);
        EXPECT_EQ(raw.Cell("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(raw.Rows("PRAGMA foreign_key_check").size(), 0u);

        // Every row and ID survives, across the RULE rebuild too.
        EXPECT_EQ(raw.Column("SELECT ID FROM QUOTA ORDER BY ID"), "7,9");
        EXPECT_EQ(raw.Column("SELECT ID FROM SCHEDULE"), "3");
        EXPECT_EQ(raw.Column("SELECT ID FROM MAPPING"), "5");
        EXPECT_EQ(raw.Column("SELECT ID FROM NOTIFICATION"), "11");
        // IDs and positions survive, since the rule rebuild copies rows instead of renumbering
        // them.
        EXPECT_EQ(raw.Column("SELECT ID || ':' || NAME || ':' || POS FROM RULE ORDER BY ID"),
                  "17:Everything else:2,42:Office users:1");
        // Rule 42's references and values come through unchanged. VALIDITY_TYPE,
        // THROTTLE_REDUCTION and THROTTLE_DURATION hold 0, 50 and 60, the column defaults of the
        // current schema.
        EXPECT_EQ(raw.Rows("SELECT QUOTA_ID, SCHEDULE_ID, MAPPING_ID, MAPPING_PORT, ADAPTER_ID, "
                           "SRC_ADDR_VALUE, DST_ADDR_VALUE, DST_PORT, CONN_PENALTY_REDUCTION, "
                           "MATCH_HWADDR_VALUE, MATCH_IPHEAD_VALUE, USER_PASSWORD, FLAGS, "
                           "VALIDITY_TYPE, THROTTLE_REDUCTION, THROTTLE_DURATION "
                           "FROM RULE WHERE ID = 42"),
                  (TRows{{"7", "3", "5", "80", "305419896", "10.0.0.1", "10.1.0.0-10.1.255.255",
                          "443", "75", "001122334455", "16", "007", "3", "0", "50", "60"}}));
        EXPECT_EQ(raw.Column("SELECT RULE_ID || '/' || NOTIFICATION_ID FROM RULE_NOTIFICATION"),
                  "42/11");
        EXPECT_EQ(raw.Column("SELECT ID || ':' || RULE_ID || ':' || ADDR_VALUE FROM STREAM "
                             "ORDER BY ID"),
                  "100:42:10.0.0.5,205:17:001122334455");
        EXPECT_EQ(raw.Column("SELECT STREAM_ID || ' ' || DAY || ' ' || HOUR || ' ' || RECV_BYTES "
                             "FROM HOUR_USAGE ORDER BY STREAM_ID, DAY, HOUR"),
                  "100 2024-03-07 10 1000,100 2024-03-07 11 500,205 2024-03-08 0 1");
        // Day totals are recomputed from the hours; a day without hours keeps its own.
        EXPECT_EQ(raw.Column("SELECT STREAM_ID || ' ' || DAY || ' ' || RECV_BYTES || ' ' || "
                             "SEND_BYTES FROM DAY_USAGE ORDER BY STREAM_ID, DAY"),
                  "100 2024-03-07 1500 2700,205 2024-03-01 77 88,205 2024-03-08 1 2");
        EXPECT_EQ(raw.Column("SELECT GROUP_ID || ':' || ADDR_VALUE FROM ADDR_GROUP_ENTRY"),
                  "8:192.168.1.9");
        // Only a database from version 8 on had the flag set by BuildHistoric. Older ones get the
        // column default 0.
        EXPECT_EQ(raw.Cell("SELECT CLEANUP_ENABLED FROM ADDR_GROUP WHERE ID = 8"),
                  from >= 8 ? "1" : "0");
        EXPECT_EQ(raw.Column("SELECT PARAM_NAME || '=' || PARAM_VALUE FROM CONFIG "
                             "ORDER BY PARAM_NAME"),
                  "dates.week.begins=2,label.recv=In,queue.maxsize=750");
        EXPECT_EQ(raw.Column("SELECT ID FROM BRIDGE"), "4");
        EXPECT_EQ(raw.Column("SELECT ID FROM EVENT"), "1000");
        // Tables that an older version lacked come out empty.
        EXPECT_EQ(raw.Column("SELECT RULE_ID || ':' || COMMENT FROM QUOTA_BOOST"),
                  from >= 3 ? "42:extra" : "");
        EXPECT_EQ(raw.Column("SELECT ID FROM WEBFILE"), from >= 4 ? "6" : "");
        EXPECT_EQ(raw.Column("SELECT ID FROM ADAPTER"), from >= 9 ? "123456" : "");
        // Quotas of a database older than version 7 take the week start from
        // the settings (2 here) and the month start's default (no row: 1).
        EXPECT_EQ(raw.Column("SELECT MINUTES || ' ' || WEEK_BEGINS || ' ' || MONTH_BEGINS "
                             "FROM QUOTA ORDER BY ID"),
                  from <= 6 ? "5 2 1,5 2 1" : "5 1 1,5 1 1");

        // The rebuilt bounds: 200 is allowed, 201 is not.
        raw.MustExec("BEGIN");
        // Both reductions accept 200. This runs inside a transaction that is rolled back, so the
        // rows stay as checked and a second call sees the same data.
        EXPECT_TRUE(
            raw.Exec("UPDATE RULE SET TIME_PENALTY_REDUCTION = 200, "
                     "THROTTLE_REDUCTION = 200 WHERE ID = 42"))
            << raw.last_error;
        // One above the bound fails for a penalty and for the throttle alike.
        EXPECT_FALSE(raw.Exec("UPDATE RULE SET SIZE_PENALTY_REDUCTION = 201 WHERE ID = 42"));
        EXPECT_FALSE(raw.Exec("UPDATE RULE SET THROTTLE_REDUCTION = 201 WHERE ID = 42"));
        raw.MustExec("ROLLBACK");
    }

    qb::test::TScratchDir scratch_{"db"};
    std::string root_;
    std::string dir_;
    std::string path_;
};

TEST_F(DBTest, FreshDatabaseHasTheCurrentSchema) {
    { TCoreDB db(dir_); }
    TRawDB raw(path_);
    // A new file is created at the current version directly.
    EXPECT_EQ(raw.Cell("PRAGMA user_version"), "10");
    EXPECT_EQ(raw.Column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              "ADAPTER,ADDR_GROUP,ADDR_GROUP_ENTRY,BRIDGE,CONFIG,DAY_USAGE,EVENT,HOUR_USAGE,"
              "MAPPING,NOTIFICATION,QUOTA,QUOTA_BOOST,RULE,RULE_NOTIFICATION,SCHEDULE,STREAM,"
              "WEBFILE");
    // The schema has no triggers and no views.
    EXPECT_EQ(raw.Cell("SELECT COUNT(*) FROM sqlite_master WHERE type IN ('trigger', 'view')"),
              "0");
    // Settings are not seeded: a missing row means the default.
    EXPECT_EQ(raw.Cell("SELECT COUNT(*) FROM CONFIG"), "0");

    // Expected columns in the compact form. RULE_NOTIFICATION's key lists NOTIFICATION_ID first
    // (*1) and RULE_ID second (*2), although RULE_ID is declared first.
    const std::map<std::string, std::string> columns = {
        {"EVENT",
         "ID INTEGER ! *1, MESSAGE_TEXT TEXT !, MESSAGE_TIME TIMESTAMP ! "
         "=datetime(CURRENT_TIMESTAMP, 'localtime'), MESSAGE_TYPE INTEGER !"},
        {"QUOTA",
         "ID INTEGER ! *1, NAME TEXT !, INITIAL_RATE_IN INTEGER !, INITIAL_RATE_OUT INTEGER !, "
         "REDUCED_RATE_IN INTEGER !, REDUCED_RATE_OUT INTEGER !, THRESHOLD_IN INTEGER !, "
         "THRESHOLD_OUT INTEGER !, SMOOTH_DROP BOOLEAN ! =0, PERIOD INTEGER !, "
         "HOURS INTEGER ! =1, COUNT_METHOD INTEGER !, MINUTES INTEGER ! =5, "
         "WEEK_BEGINS INTEGER ! =1, MONTH_BEGINS INTEGER ! =1"},
        {"SCHEDULE",
         "ID INTEGER ! *1, NAME TEXT !, MON CHAR(24) !, TUE CHAR(24) !, WED CHAR(24) !, "
         "THU CHAR(24) !, FRI CHAR(24) !, SAT CHAR(24) !, SUN CHAR(24) !"},
        {"MAPPING",
         "ID INTEGER ! *1, NAME TEXT !, MAPPING_TYPE INTEGER !, LOCAL_PORT INTEGER, "
         "REDIRECT_URL TEXT"},
        {"NOTIFICATION",
         "ID INTEGER ! *1, NAME TEXT !, NOTIFICATION_TYPE INTEGER !, SUBJECT TEXT !, "
         "BODY_TEXT TEXT !"},
        {"RULE",
         "ID INTEGER ! *1, NAME TEXT !, POS INTEGER !, ENABLED BOOLEAN ! =0, "
         "COMBINED BOOLEAN ! =0, DIRECTION INTEGER !, PROTOCOL INTEGER !, RATE_TYPE INTEGER !, "
         "RATE_IN INTEGER !, RATE_OUT INTEGER !, QUOTA_ID INTEGER, SCHEDULED BOOLEAN ! =0, "
         "SCHEDULE_ID INTEGER, MAPPED BOOLEAN ! =0, MAPPING_ID INTEGER, "
         "MAPPING_PORT_TYPE INTEGER !, MAPPING_PORT TEXT, ADAPTER_ID INTEGER !, "
         "SRC_ADDR_TYPE INTEGER !, SRC_ADDR_VALUE TEXT, DST_ADDR_TYPE INTEGER !, "
         "DST_ADDR_VALUE TEXT, SRC_PORT_TYPE INTEGER !, DST_PORT_TYPE INTEGER !, "
         "SRC_PORT TEXT, DST_PORT TEXT, TRACKING INTEGER !, "
         "TIME_PENALTY_ENABLED BOOLEAN ! =0, TIME_PENALTY_THRESHOLD INTEGER !, "
         "TIME_PENALTY_REDUCTION INTEGER !, SIZE_PENALTY_ENABLED BOOLEAN ! =0, "
         "SIZE_PENALTY_THRESHOLD INTEGER !, SIZE_PENALTY_REDUCTION INTEGER !, "
         "CONN_PENALTY_ENABLED BOOLEAN ! =0, CONN_PENALTY_THRESHOLD INTEGER !, "
         "CONN_PENALTY_REDUCTION INTEGER !, FLOOD_PENALTY_ENABLED BOOLEAN ! =0, "
         "MATCH_HWADDR_TYPE INTEGER !, MATCH_HWADDR_VALUE CHAR(12), MATCH_IPHEAD_TYPE INTEGER !, "
         "MATCH_IPHEAD_VALUE INTEGER, DPI_MASK INTEGER ! =0, USER_PASSWORD TEXT, "
         "USER_EMAIL TEXT, FLAGS INTEGER ! =0, VALIDITY_TYPE INTEGER ! =0, VALIDITY_DATE DATE, "
         "THROTTLE_MASK INTEGER ! =0, THROTTLE_REDUCTION INTEGER ! =50, "
         "THROTTLE_DURATION INTEGER ! =60"},
        {"RULE_NOTIFICATION", "RULE_ID INTEGER ! *2, NOTIFICATION_ID INTEGER ! *1"},
        {"STREAM", "ID INTEGER ! *1, RULE_ID INTEGER !, ADDR_TYPE INTEGER !, ADDR_VALUE TEXT !"},
        {"ADDR_GROUP", "ID INTEGER *1, NAME TEXT !, CLEANUP_ENABLED BOOLEAN ! =0"},
        {"ADDR_GROUP_ENTRY",
         "ADDR_TYPE INTEGER !, ADDR_VALUE TEXT, INVERTED BOOLEAN ! =0, COMMENT TEXT, "
         "GROUP_ID INTEGER !"},
        {"CONFIG", "PARAM_NAME TEXT ! *1, PARAM_VALUE VARIANT"},
        {"BRIDGE",
         "ID INTEGER ! *1, NAME TEXT !, SRC_ADAPTER_ID INTEGER !, DST_ADAPTER_ID INTEGER !"},
        {"HOUR_USAGE",
         "STREAM_ID INTEGER !, DAY DATE !, HOUR INTEGER !, RECV_BYTES BIGINT !, "
         "SEND_BYTES BIGINT !"},
        {"DAY_USAGE", "STREAM_ID INTEGER !, DAY DATE !, RECV_BYTES BIGINT !, SEND_BYTES BIGINT !"},
        {"QUOTA_BOOST",
         "RULE_ID INTEGER !, QUOTA_ID INTEGER !, THRESHOLD_IN INTEGER !, THRESHOLD_OUT INTEGER !, "
         "EFFECTIVE DATETIME ! =datetime(CURRENT_TIMESTAMP, 'localtime'), COMMENT TEXT"},
        {"WEBFILE", "ID INTEGER ! *1, NAME TEXT !, BYTES BLOB !"},
        {"ADAPTER", "ID INTEGER ! *1, NAME TEXT !, DESC TEXT !"},
    };
    for (const auto& [table, expected] : columns) {
        EXPECT_EQ(CompactColumns(raw, table), expected) << table;
    }

    // Each child row cascades with its parent, except a rule's links to quota, schedule and
    // mapping, which become NULL when the parent is deleted.
    EXPECT_EQ(
        raw.Rows("SELECT m.name, f.\"from\", f.\"table\", f.\"to\", f.on_update, "
                 "f.on_delete FROM sqlite_master m, pragma_foreign_key_list(m.name) f "
                 "WHERE m.type = 'table' ORDER BY m.name, f.\"from\""),
        (TRows{
            {"ADDR_GROUP_ENTRY", "GROUP_ID", "ADDR_GROUP", "ID", "CASCADE", "CASCADE"},
            {"DAY_USAGE", "STREAM_ID", "STREAM", "ID", "CASCADE", "CASCADE"},
            {"HOUR_USAGE", "STREAM_ID", "STREAM", "ID", "CASCADE", "CASCADE"},
            {"QUOTA_BOOST", "QUOTA_ID", "QUOTA", "ID", "CASCADE", "CASCADE"},
            {"QUOTA_BOOST", "RULE_ID", "RULE", "ID", "CASCADE", "CASCADE"},
            {"RULE", "MAPPING_ID", "MAPPING", "ID", "NO ACTION", "SET NULL"},
            {"RULE", "QUOTA_ID", "QUOTA", "ID", "NO ACTION", "SET NULL"},
            {"RULE", "SCHEDULE_ID", "SCHEDULE", "ID", "NO ACTION", "SET NULL"},
            {"RULE_NOTIFICATION", "NOTIFICATION_ID", "NOTIFICATION", "ID", "CASCADE", "CASCADE"},
            {"RULE_NOTIFICATION", "RULE_ID", "RULE", "ID", "CASCADE", "CASCADE"},
            {"STREAM", "RULE_ID", "RULE", "ID", "CASCADE", "CASCADE"},
        }));

    // Named indexes only: m.sql is NULL for the automatic indexes behind primary keys and UNIQUE
    // constraints.
    EXPECT_EQ(raw.Rows("SELECT m.name, m.tbl_name, l.\"unique\", (SELECT group_concat(name) "
                       "FROM (SELECT name FROM pragma_index_info(m.name) ORDER BY seqno)) "
                       "FROM sqlite_master m, pragma_index_list(m.tbl_name) l "
                       "WHERE m.type = 'index' AND l.name = m.name AND m.sql IS NOT NULL "
                       "ORDER BY m.name"),
              (TRows{
                  {"IDX_ADDR_GROUP_ENTRY", "ADDR_GROUP_ENTRY", "0", "GROUP_ID"},
                  {"IDX_DAY_USAGE_DAY", "DAY_USAGE", "0", "DAY"},
                  {"IDX_DAY_USAGE_STREAM_ID", "DAY_USAGE", "1", "STREAM_ID,DAY"},
                  {"IDX_HOUR_USAGE_DAY_HOUR", "HOUR_USAGE", "0", "DAY,HOUR"},
                  {"IDX_HOUR_USAGE_UNIQUE", "HOUR_USAGE", "1", "STREAM_ID,DAY,HOUR"},
                  {"IDX_QUOTA_BOOST_UNIQUE", "QUOTA_BOOST", "1", "RULE_ID,QUOTA_ID,EFFECTIVE"},
                  {"IDX_STREAM_RULE_ID_ADDR", "STREAM", "1", "RULE_ID,ADDR_TYPE,ADDR_VALUE"},
              }));

    // Every object is one the restore check accepts.
    const auto& known = TCoreDB::KnownObjects();
    // Autoindexes are made by SQLite itself, so the known list does not need them.
    for (const auto& row : raw.Rows("SELECT name FROM sqlite_master "
                                    "WHERE name NOT LIKE 'sqlite_autoindex_%'")) {
        EXPECT_NE(std::find(known.begin(), known.end(), row[0]), known.end()) << row[0];
    }
    // The restore check accepts files up to the current version.
    EXPECT_EQ(TCoreDB::RestoreCheck().max_version, 10);
    EXPECT_EQ(raw.Cell("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), "0");
}

// CHECK constraints are not visible in the catalogue: probe them with rows.
TEST_F(DBTest, ConstraintsRejectInconsistentRows) {
    { TCoreDB db(dir_); }
    TRawDB raw(path_);
    // A quota and an address group for the cases that reference ID 1.
    raw.MustExec(
        "INSERT INTO QUOTA (ID, NAME, INITIAL_RATE_IN, INITIAL_RATE_OUT, "
        "REDUCED_RATE_IN, REDUCED_RATE_OUT, THRESHOLD_IN, THRESHOLD_OUT, PERIOD, "
        "COUNT_METHOD) VALUES (1, 'q', 0, 0, 0, 0, 0, 0, 0, 0)");
    raw.MustExec("INSERT INTO ADDR_GROUP (ID, NAME) VALUES (1, 'g')");
    // A valid rule; each case changes some of its columns.
    const std::vector<std::pair<std::string, std::string>> valid = {{"ID", "1"},
                                                                    {"NAME", "'r'"},
                                                                    {"POS", "0"},
                                                                    {"DIRECTION", "3"},
                                                                    {"PROTOCOL", "0"},
                                                                    {"RATE_TYPE", "0"},
                                                                    {"RATE_IN", "0"},
                                                                    {"RATE_OUT", "0"},
                                                                    {"MAPPING_PORT_TYPE", "0"},
                                                                    {"ADAPTER_ID", "0"},
                                                                    {"SRC_ADDR_TYPE", "0"},
                                                                    {"DST_ADDR_TYPE", "0"},
                                                                    {"SRC_PORT_TYPE", "0"},
                                                                    {"DST_PORT_TYPE", "0"},
                                                                    {"TRACKING", "0"},
                                                                    {"TIME_PENALTY_THRESHOLD", "0"},
                                                                    {"TIME_PENALTY_REDUCTION", "0"},
                                                                    {"SIZE_PENALTY_THRESHOLD", "0"},
                                                                    {"SIZE_PENALTY_REDUCTION", "0"},
                                                                    {"CONN_PENALTY_THRESHOLD", "0"},
                                                                    {"CONN_PENALTY_REDUCTION", "0"},
                                                                    {"MATCH_HWADDR_TYPE", "0"},
                                                                    {"MATCH_IPHEAD_TYPE", "0"}};
    struct Case {
        std::map<std::string, std::string> change;
        bool ok;
    };
    // Each case changes only a few columns of the valid rule, so the columns it names decide the
    // outcome. For example, RATE_TYPE 1 alone fails and passes once QUOTA_ID is set as well.
    const Case cases[] = {
        {{}, true},
        {{{"ENABLED", "2"}}, false},
        {{{"RATE_TYPE", "1"}}, false},  // a quota rate needs a quota
        {{{"RATE_TYPE", "1"}, {"QUOTA_ID", "1"}}, true},
        {{{"QUOTA_ID", "1"}}, false},  // a quota without the quota rate
        {{{"SCHEDULED", "1"}}, false},
        {{{"MAPPING_PORT", "'80'"}}, false},
        {{{"SRC_ADDR_VALUE", "'10.0.0.1'"}}, false},  // atAny carries no value
        {{{"SRC_ADDR_TYPE", "2"}}, false},            // a single address needs one
        {{{"SRC_ADDR_TYPE", "2"}, {"SRC_ADDR_VALUE", "'10.0.0.1'"}}, true},
        {{{"DST_PORT_TYPE", "1"}, {"DST_PORT", "'443'"}}, true},
        {{{"TIME_PENALTY_REDUCTION", "200"}}, true},
        {{{"CONN_PENALTY_REDUCTION", "201"}}, false},
        {{{"MATCH_HWADDR_VALUE", "'001122334455'"}}, false},
        {{{"MATCH_IPHEAD_TYPE", "1"}, {"MATCH_IPHEAD_VALUE", "7"}}, true},
        {{{"VALIDITY_TYPE", "1"}}, false},
        {{{"VALIDITY_TYPE", "1"}, {"VALIDITY_DATE", "'2024-03-07'"}}, true},
        {{{"THROTTLE_REDUCTION", "201"}}, false},
    };
    for (const Case& c : cases) {
        // The change overrides or adds columns. One map yields the names and the values in the
        // same alphabetical order, so the INSERT pairs them correctly.
        std::map<std::string, std::string> row(valid.begin(), valid.end());
        std::string what;
        for (const auto& [column, value] : c.change) {
            row[column] = value;
            what += column + "=" + value + " ";
        }
        std::string names;
        std::string values;
        for (const auto& [column, value] : row) {
            names += (names.empty() ? "" : ", ") + column;
            values += (values.empty() ? "" : ", ") + value;
        }
        EXPECT_EQ(raw.Exec("INSERT INTO RULE (" + names + ") VALUES (" + values + ")"), c.ok)
            << what << raw.last_error;
        // Emptied after each case, so the next case can reuse ID 1.
        raw.MustExec("DELETE FROM RULE");
    }
    // A single-address entry (type 2) without a value is refused, and so is a boolean column
    // holding 5.
    EXPECT_FALSE(raw.Exec("INSERT INTO ADDR_GROUP_ENTRY (ADDR_TYPE, GROUP_ID) VALUES (2, 1)"));
    EXPECT_FALSE(raw.Exec("INSERT INTO ADDR_GROUP (ID, NAME, CLEANUP_ENABLED) VALUES (2, 'x', 5)"));
}

TEST_F(DBTest, ForeignKeysAreOnAndCascade) {
    // Version 9, so opening the store upgrades it; the checks then run on TCoreDB's own
    // connection.
    BuildHistoric(9);
    TCoreDB db(dir_);
    TSQLiteLockGuard guard(db);
    db.FetchTable("PRAGMA foreign_keys");
    EXPECT_EQ(db.GetResultSet(1), "1");
    // Runs a query that returns one value and gives back that cell.
    auto count = [&](const char* sql) {
        db.FetchTable(sql);
        return db.GetResultSet(1);
    };
    // Deleting stream 100 cascades to its hour and day rows; stream 205's one hour row remains.
    db.ExecSQL("DELETE FROM STREAM WHERE ID = 100");
    EXPECT_EQ(count("SELECT COUNT(*) FROM HOUR_USAGE WHERE STREAM_ID = 100"), "0");
    EXPECT_EQ(count("SELECT COUNT(*) FROM DAY_USAGE WHERE STREAM_ID = 100"), "0");
    EXPECT_EQ(count("SELECT COUNT(*) FROM HOUR_USAGE"), "1");
    // Quota 9 is used by no rule, so it is deleted without effect on other rows.
    db.ExecSQL("DELETE FROM QUOTA WHERE ID = 9");
    EXPECT_THROW(db.ExecSQL("DELETE FROM QUOTA WHERE ID = 7"), ESQLiteException)
        << "rule 42 has a quota rate: SET NULL must hit its CHECK";
    // Rule 42 owns the only notification link and the only boost, so both cascade away with it.
    db.ExecSQL("DELETE FROM RULE WHERE ID = 42");
    EXPECT_EQ(count("SELECT COUNT(*) FROM RULE_NOTIFICATION"), "0");
    EXPECT_EQ(count("SELECT COUNT(*) FROM QUOTA_BOOST"), "0");
    // No usage triggers any more: the day totals belong to the usage flush.
    db.ExecSQL("INSERT INTO HOUR_USAGE VALUES (205, '2024-03-08', 1, 10, 20)");
    // The day total stays 1, the value the upgrade recomputed from the single hour, because
    // nothing updates it when an hour is inserted.
    EXPECT_EQ(count("SELECT RECV_BYTES FROM DAY_USAGE WHERE STREAM_ID = 205 AND "
                    "DAY = '2024-03-08'"),
              "1");
}

TEST_F(DBTest, EveryOlderVersionUpgradesKeepingItsRows) {
    // kSchemaVersion is the current version, so from runs from 0 to 9.
    for (int from = 0; from < TCoreDB::kSchemaVersion; ++from) {
        SCOPED_TRACE("version " + std::to_string(from));
        fs::remove_all(root_);
        fs::create_directories(root_);
        BuildHistoric(from);
        {
            // What an older release left behind must pass the restore check.
            TRawDB raw(path_);
            // Old files may still hold the usage triggers, so their names are accepted beside the
            // current objects.
            std::vector<std::string> known = TCoreDB::KnownObjects();
            for (const std::string& name : TCoreDB::LegacyTriggers()) known.push_back(name);
            for (const auto& row : raw.Rows("SELECT name FROM sqlite_master "
                                            "WHERE name NOT LIKE 'sqlite_autoindex_%'")) {
                EXPECT_NE(std::find(known.begin(), known.end(), row[0]), known.end()) << row[0];
            }
        }
        { TCoreDB db(dir_); }
        ExpectUpgradedFrom(from);
        // Opening an up-to-date database changes nothing.
        { TCoreDB db(dir_); }
        // The second open must leave everything exactly as the first one produced it.
        ExpectUpgradedFrom(from);
    }
}

TEST_F(DBTest, FailedStepRollsBackAndTheNextOpenResumes) {
    for (int failing = 0; failing < TCoreDB::kSchemaVersion; ++failing) {
        SCOPED_TRACE("failing step " + std::to_string(failing));
        fs::remove_all(root_);
        fs::create_directories(root_);
        BuildHistoric(0);
        std::vector<int> ran;
        // The hook runs inside each upgrade step, keyed by the version that step starts from.
        // Throwing from it stands for a failure at that step.
        EXPECT_THROW(TCoreDB(dir_,
                             [&](TCoreDB&, int from) {
                                 ran.push_back(from);
                                 if (from == failing) throw ESQLiteException("disk gone");
                             }),
                     ESQLiteException);
        // Each step up to the failing one ran once: with failing 3, the hook recorded 0, 1, 2 and
        // 3.
        EXPECT_EQ(static_cast<int>(ran.size()), failing + 1);
        {
            TRawDB raw(path_);
            // The completed steps stay committed, so the version equals the failing step's start.
            // A reduction of 150 passes only once step 4 (to version 5) has committed, which is
            // when failing > 4.
            EXPECT_EQ(raw.Cell("PRAGMA user_version"), std::to_string(failing));
            // Nothing of the failed step is left: the RULE rebuild and its
            // wider bounds came back out, QUOTA_BOOST was not created.
            EXPECT_EQ(raw.Exec("UPDATE RULE SET TIME_PENALTY_REDUCTION = 150 WHERE ID = 42"),
                      failing > 4)
                << raw.last_error;
            // Step 2, which leads to version 3, creates QUOTA_BOOST, so the table exists only when
            // failing > 2.
            EXPECT_EQ(raw.Cell("SELECT COUNT(*) FROM sqlite_master WHERE name = 'QUOTA_BOOST'"),
                      failing > 2 ? "1" : "0");
            EXPECT_EQ(raw.Cell("SELECT COUNT(*) FROM sqlite_master WHERE name = 'RULE2'"), "0");
            // Puts back the fixture's value of 100, so the resumed upgrade sees the rows as
            // BuildHistoric left them.
            raw.MustExec("UPDATE RULE SET TIME_PENALTY_REDUCTION = 100 WHERE ID = 42");
        }
        { TCoreDB db(dir_); }
        // Each case resumes to the same result as a straight upgrade from version 0.
        ExpectUpgradedFrom(0);
    }
}

TEST_F(DBTest, ProcessKilledInsideTheRuleRebuildLosesNothing) {
    BuildHistoric(4);
    // The child can die in the middle of a step; _exit skips destructors and the test framework's
    // shutdown, so nothing commits or cleans up.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The old RULE is already dropped and RULE2 renamed when the process dies.
        try {
            TCoreDB db(dir_, [](TCoreDB&, int from) {
                // Exit code 7 marks death inside step 4; 1 would mean the hook never ran.
                if (from == 4) ::_exit(7);
            });
        } catch (...) {
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 7);
    // A rollback journal left beside the file shows that the transaction was open when the process
    // died. SQLite rolls such a journal back on the next open, before the upgrade resumes.
    EXPECT_TRUE(fs::exists(path_ + "-journal")) << "the killed step left no hot journal";

    { TCoreDB db(dir_); }
    ExpectUpgradedFrom(4);
}

TEST_F(DBTest, RuleRebuildRefusesToBreakReferences) {
    BuildHistoric(4);
    {
        // Damage from before the upgrade: a stream of a rule long gone.
        TRawDB raw(path_);
        // Foreign keys are off for this connection only, so the orphan stream can be inserted.
        raw.MustExec("PRAGMA foreign_keys = OFF");
        raw.MustExec(
            "INSERT INTO STREAM (ID, RULE_ID, ADDR_TYPE, ADDR_VALUE) "
            "VALUES (300, 999, 0, '10.9.9.9')");
    }
    // A rebuild that loses a rule would orphan its streams, usage and boosts.
    EXPECT_THROW(TCoreDB(dir_,
                         [](TCoreDB& db, int from) {
                             // Losing rule 42 inside step 4 must fail the upgrade, leaving version
                             // 4 and both rules in place.
                             if (from == 4) db.ExecSQL("DELETE FROM RULE WHERE ID = 42");
                         }),
                 ESQLiteException);
    {
        TRawDB raw(path_);
        EXPECT_EQ(raw.Cell("PRAGMA user_version"), "4");
        EXPECT_EQ(raw.Column("SELECT ID FROM RULE ORDER BY ID"), "17,42");
    }
    // The old damage alone does not stop the upgrade, and stays as it was.
    { TCoreDB db(dir_); }
    TRawDB raw(path_);
    EXPECT_EQ(raw.Cell("PRAGMA user_version"), "10");
    // The orphan stream 300 is still there after the upgrade.
    EXPECT_EQ(raw.Column("SELECT ID FROM STREAM ORDER BY ID"), "100,205,300");
    EXPECT_EQ(raw.Column("SELECT ID FROM RULE ORDER BY ID"), "17,42");
}

TEST_F(DBTest, RestoredOldBackupIsUpgradedInPlace) {
    BuildHistoric(4);
    const std::string live_dir = root_ + "/live";
    // The live database is current, while the upload at path_ is a version-4 file.
    TCoreDB live(live_dir);
    {
        TSQLiteLockGuard guard(live);
        // The restored data comes out upgraded, and the connection still enforces foreign keys
        // afterwards.
        live.RestoreBackup(path_, TCoreDB::RestoreCheck());
        live.FetchTable("PRAGMA foreign_keys");
        EXPECT_EQ(live.GetResultSet(1), "1");
    }
    ExpectUpgradedFrom(4, TCoreDB::FilePath(live_dir));

    // A file with an object this program never makes is refused.
    {
        TRawDB raw(path_);
        raw.MustExec("CREATE TABLE SHADOW (X TEXT)");
    }
    TSQLiteLockGuard guard(live);
    // The refused file leaves the live data as it was after the first restore, still with two
    // streams.
    EXPECT_THROW(live.RestoreBackup(path_, TCoreDB::RestoreCheck()), ESQLiteException);
    live.FetchTable("SELECT COUNT(*) FROM STREAM");
    EXPECT_EQ(live.GetResultSet(1), "2");
}

// One upload per case, restored over a live database: an upload is
// installed only when it passes the checks and its upgrade succeeds; any
// other leaves the live file byte for byte as it was.
TEST_F(DBTest, RestoreInstallsOnlyUploadsThatPassTheChecksAndUpgrade) {
    struct TUpload {
        const char* what;
        int version;         // as BuildHistoric makes it; 10 as this program makes it
        const char* change;  // run on the upload afterwards, foreign keys off
        bool installed;
    };
    // Refused uploads are ones whose upgrade fails, a newer version, objects this program never
    // makes, trigger names carrying other bodies or other object types, and known tables or
    // indexes with other definitions. Only plain files of versions 4, 9 and 10 install.
    const TUpload uploads[] = {
        {"version 4 with a RULE table the rebuild cannot copy", 4,
         "DROP TABLE RULE; CREATE TABLE RULE (ID INTEGER PRIMARY KEY NOT NULL, "
         "NAME TEXT NOT NULL); INSERT INTO RULE VALUES (42, 'Office users')",
         false},
        {"version 6 with a QUOTA table the upgrade cannot alter", 6,
         "DROP TABLE QUOTA_BOOST; DROP TABLE QUOTA; CREATE TABLE QUOTA (ID INTEGER PRIMARY KEY, "
         "NAME TEXT, WEEK_BEGINS INTEGER)",
         false},
        {"newer version", 10, "PRAGMA user_version = 11", false},
        {"unknown table", 10, "CREATE TABLE SHADOW (X TEXT)", false},
        {"view", 9, "CREATE VIEW RULES AS SELECT * FROM RULE", false},
        {"table under a usage trigger's name", 10, "CREATE TABLE TR_INSERT_HOUR_EXISTS (X)", false},
        {"version 10 with a usage trigger's name on a trigger that wipes the settings", 10,
         "CREATE TRIGGER TR_INSERT_HOUR_EXISTS AFTER INSERT ON EVENT BEGIN "
         "DELETE FROM CONFIG; DELETE FROM RULE; END",
         false},
        {"version 9 with a usage trigger whose body was changed", 9,
         "DROP TRIGGER TR_UPDATE_HOUR_EXISTS; CREATE TRIGGER TR_UPDATE_HOUR_EXISTS "
         "BEFORE UPDATE ON HOUR_USAGE BEGIN DELETE FROM CONFIG; END",
         false},
        {"version 10 still holding a usage trigger", 10,
         "CREATE TRIGGER TR_INSERT_HOUR_NOTEXISTS AFTER INSERT ON HOUR_USAGE\n"
         "WHEN NOT EXISTS (SELECT * FROM DAY_USAGE WHERE STREAM_ID =\n"
         "NEW.STREAM_ID AND DAY = NEW.DAY)\nBEGIN\nINSERT INTO DAY_USAGE (STREAM_ID, DAY, "
         "RECV_BYTES,\nSEND_BYTES) VALUES (NEW.STREAM_ID, NEW.DAY,\nNEW.RECV_BYTES, "
         "NEW.SEND_BYTES);\nEND",
         false},
        // Known names with other definitions: every later write could fail.
        {"version 10 with the day index made unique", 10,
         "DROP INDEX IDX_DAY_USAGE_DAY; CREATE UNIQUE INDEX IDX_DAY_USAGE_DAY ON DAY_USAGE(DAY)",
         false},
        {"version 4 with the day index made unique", 4,
         "DROP INDEX IDX_DAY_USAGE_DAY; CREATE UNIQUE INDEX IDX_DAY_USAGE_DAY ON DAY_USAGE(DAY)",
         false},
        {"version 9 with a table that lost a constraint", 9,
         "DROP TABLE WEBFILE; CREATE TABLE WEBFILE (ID INTEGER PRIMARY KEY NOT NULL, "
         "NAME TEXT NOT NULL, BYTES BLOB)",
         false},
        {"version 4", 4, "", true},
        {"version 9 with its usage triggers, laid out differently", 9, "", true},
        {"version 10", 10, "", true},
    };
    const std::string live_dir = root_ + "/live";
    const std::string live_path = TCoreDB::FilePath(live_dir);
    TCoreDB live(live_dir);
    // A marker that only the live file has: gone after an install, still there after a refusal.
    live.WriteConfigValue("label.send", "Live");
    for (const TUpload& upload : uploads) {
        SCOPED_TRACE(upload.what);
        // BuildHistoric creates the folder again.
        fs::remove_all(dir_);
        if (upload.version == TCoreDB::kSchemaVersion) {
            TCoreDB made(dir_);
            // The same value that BuildHistoric writes, so every installed upload reads 750 below.
            made.WriteConfigValue("queue.maxsize", "750");
        } else {
            BuildHistoric(upload.version);
        }
        if (*upload.change != '\0') {
            TRawDB raw(path_);
            // Foreign keys are off so the change can drop and recreate tables that other tables
            // reference.
            raw.MustExec("PRAGMA foreign_keys = OFF");
            raw.MustExec(upload.change);
        }
        // Snapshot for the byte-for-byte comparison after a refusal.
        const std::string before = ReadFile(live_path);
        bool installed = false;
        {
            TSQLiteLockGuard guard(live);
            try {
                live.RestoreBackup(path_, TCoreDB::RestoreCheck());
                installed = true;
            } catch (const ESQLiteException& e) {
                // A refusal arrives as ESQLiteException. If a case meant to install lands here,
                // the test fails and shows the message.
                EXPECT_FALSE(upload.installed) << e.what();
            }
        }
        EXPECT_EQ(installed, upload.installed);
        EXPECT_FALSE(fs::exists(live_path + "-restore")) << "the scratch copy is removed";
        if (!upload.installed) {
            EXPECT_TRUE(ReadFile(live_path) == before) << "the live file changed";
            EXPECT_EQ(live.ReadConfigValue("label.send"), "Live") << "still usable";
            continue;
        }
        {
            TSQLiteLockGuard guard(live);
            EXPECT_EQ(live.Version(), TCoreDB::kSchemaVersion);
        }
        EXPECT_EQ(live.ReadConfigValue("queue.maxsize"), "750");
        // The upload replaced the live content and took the marker with it; the marker is written
        // again for the next case.
        EXPECT_EQ(live.ReadConfigValue("label.send"), std::nullopt);
        live.WriteConfigValue("label.send", "Live");
    }
}

TEST_F(DBTest, NewerDatabaseIsRefusedAtOpenAndLeftAlone) {
    fs::create_directories(dir_);
    {
        TRawDB raw(path_);
        // A table TCoreDB never makes, in a file marked as version 11.
        raw.MustExec("CREATE TABLE FUTURE (X); PRAGMA user_version = 11");
    }
    const std::string before = ReadFile(path_);
    try {
        TCoreDB db(dir_);
        ADD_FAILURE() << "a version-11 database was opened";
    } catch (const ESQLiteException& e) {
        EXPECT_NE(std::string(e.what()).find("has version 11, newer than the supported version 10"),
                  std::string::npos)
            << e.what();
    }
    // The file was refused before any change, so its bytes are as they were.
    EXPECT_TRUE(ReadFile(path_) == before);
}

TEST_F(DBTest, FolderAndFileModes) {
    // Umask 0, so any narrowing comes from TCoreDB and not from the process mask; the old mask is
    // restored straight after.
    const mode_t old_umask = ::umask(0);
    const std::string nested = root_ + "/a/b/data";
    { TCoreDB db(nested); }
    ::umask(old_umask);
    // Each folder it created is owner-only, and the file is owner read/write.
    EXPECT_EQ(FileMode(root_ + "/a"), 0700);
    EXPECT_EQ(FileMode(root_ + "/a/b"), 0700);
    EXPECT_EQ(FileMode(nested), 0700);
    EXPECT_EQ(FileMode(TCoreDB::FilePath(nested)), 0600);
    EXPECT_EQ(TCoreDB::FilePath(nested), nested + "/Quenbrook.DB");

    // An existing database readable by others is narrowed.
    ::chmod(TCoreDB::FilePath(nested).c_str(), 0644);
    { TCoreDB db(nested + "/"); }
    // Reopening, with a trailing slash accepted, narrows an existing file that others could read.
    EXPECT_EQ(FileMode(TCoreDB::FilePath(nested)), 0600);

    // A folder that cannot be created fails the open with a message naming it.
    const std::string blocked = root_ + "/file";
    // A plain file where a folder is needed makes the folder creation fail.
    std::ofstream(blocked) << "x";
    try {
        TCoreDB db(blocked + "/data");
        ADD_FAILURE() << "opened below a plain file";
    } catch (const ESQLiteException& e) {
        EXPECT_NE(std::string(e.what()).find(blocked), std::string::npos) << e.what();
    }
}

TEST_F(DBTest, SettingsValuesKeepTheirExactText) {
    BuildHistoric(9);  // CONFIG rows written as numbers by an older release
    TCoreDB db(dir_);
    // Values that a numeric conversion would alter (leading zeros, trailing zeros, surrounding
    // spaces, exponent-like text, commas, non-ASCII text) must come back exactly.
    const std::pair<const char*, const char*> values[] = {
        {"user.password", "007"},         {"flood.threshold", "12.50"},
        {"label.send", "Sent"},           {"webinfo.port", "80"},
        {"email.auth.password", " 1e3 "}, {"dpi.inactive", "3,5,44"},
        {"label.recv", "Empfangen – ü"},
    };
    for (const auto& [name, value] : values) db.WriteConfigValue(name, value);
    // An empty value is stored as a row, not treated as missing.
    db.WriteConfigValue("email.from.name", "");
    for (const auto& [name, value] : values) EXPECT_EQ(db.ReadConfigValue(name), value) << name;
    EXPECT_EQ(db.ReadConfigValue("email.from.name"), "");
    EXPECT_EQ(db.ReadConfigValue("no.such.key"), std::nullopt);
    // Rows written as numbers read back as their decimal text.
    EXPECT_EQ(db.ReadConfigValue("queue.maxsize"), "750");
    EXPECT_EQ(db.ReadConfigValue("dates.week.begins"), "2");

    TSQLiteLockGuard guard(db);
    db.FetchTable("SELECT typeof(PARAM_VALUE) FROM CONFIG WHERE PARAM_NAME = 'email.from.name'");
    // The empty value is stored as text, not NULL.
    EXPECT_EQ(db.GetResultSet(1), "text");
    // Integer keys still read as integers through the wrapper.
    db.OpenQuery("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = ?");
    db.BindText(1, "webinfo.port");
    ASSERT_TRUE(db.Next());
    // The value written as "80" still reads as the integer 80.
    EXPECT_EQ(db.GetFieldAsInteger(0), 80);
    db.FreeQuery();
}

}  // namespace
}  // namespace qb
