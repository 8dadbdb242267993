#include "core/store/DB.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace qb {

namespace {

// --- column building blocks; every line ends with a line break ---

std::string ManagedHead() { return "ID INTEGER PRIMARY KEY NOT NULL,\nNAME TEXT NOT NULL,\n"; }

// Example: "ENABLED" gives "ENABLED BOOLEAN NOT NULL\nCHECK (ENABLED IN (0, 1)) DEFAULT 0,\n", so
// any value but 0 or 1 is refused.
std::string BooleanColumn(const std::string& x) {
    return x + " BOOLEAN NOT NULL\n" + "CHECK (" + x + " IN (0, 1)) DEFAULT 0,\n";
}

// Types 0 and 1 must carry no value, and every other type must carry one. For "SRC_ADDR", type 0
// with a NULL SRC_ADDR_VALUE passes, while type 2 with NULL fails.
std::string AddressPair(const std::string& x) {
    const std::string type = x + "_TYPE";
    const std::string value = x + "_VALUE";
    return type + " INTEGER NOT NULL,\n" + value + " TEXT\n" + "CHECK ((" + value +
           " IS NULL AND " + type + " IN (0, 1)) OR\n" + "(" + value + " IS NOT NULL AND " + type +
           " NOT IN (0, 1))),\n";
}

// The bound caps the reduction percentage: 100 in the first RULE table, 200 in the rebuilt one.
std::string PenaltyTriple(const std::string& x, int bound) {
    return BooleanColumn(x + "_PENALTY_ENABLED") + x + "_PENALTY_THRESHOLD INTEGER NOT NULL,\n" +
           x + "_PENALTY_REDUCTION INTEGER NOT NULL\n" + "CHECK (" + x +
           "_PENALTY_REDUCTION BETWEEN 0 AND " + std::to_string(bound) + "),\n";
}

// Text width 0: the value is an integer.
std::string TypedPair(const std::string& x, unsigned width) {
    // The value is NULL exactly when the type is 0. Width 12 (MATCH_HWADDR) gives CHAR(12); width
    // 0 (MATCH_IPHEAD) gives INTEGER.
    const std::string type = x + "_TYPE";
    const std::string value = x + "_VALUE";
    std::string s = type + " INTEGER NOT NULL,\n";
    s += width == 0 ? value + " INTEGER\n" : value + " CHAR(" + std::to_string(width) + ")\n";
    s += "CHECK ((" + value + " IS NULL AND " + type + " = 0) OR\n" + "(" + value +
         " IS NOT NULL AND " + type + " <> 0)),\n";
    return s;
}

// The RULE columns up to and including FLAGS, with the given penalty bound.
std::string RuleColumns(int penalty_bound) {
    std::string s = ManagedHead();
    s += "POS INTEGER NOT NULL,\n";
    s += BooleanColumn("ENABLED");
    s += BooleanColumn("COMBINED");
    s += "DIRECTION INTEGER NOT NULL,\n";
    s += "PROTOCOL INTEGER NOT NULL,\n";
    // The check names QUOTA_ID, declared further down: rate type 0 needs no quota and 1 needs one,
    // and any other rate type fails.
    s += "RATE_TYPE INTEGER NOT NULL\n"
         "CHECK ((RATE_TYPE = 0 AND QUOTA_ID IS NULL) OR\n"
         "(RATE_TYPE = 1 AND QUOTA_ID IS NOT NULL)),\n";
    s += "RATE_IN INTEGER NOT NULL,\n";
    s += "RATE_OUT INTEGER NOT NULL,\n";
    s += "QUOTA_ID INTEGER REFERENCES QUOTA(ID) ON DELETE SET NULL,\n";
    s += BooleanColumn("SCHEDULED");
    s += "SCHEDULE_ID INTEGER REFERENCES SCHEDULE(ID) ON DELETE SET NULL\n"
         "CHECK ((SCHEDULED = 0 AND SCHEDULE_ID IS NULL) OR\n"
         "(SCHEDULED = 1 AND SCHEDULE_ID IS NOT NULL)),\n";
    s += BooleanColumn("MAPPED");
    s += "MAPPING_ID INTEGER REFERENCES MAPPING(ID) ON DELETE SET NULL\n"
         "CHECK ((MAPPED = 0 AND MAPPING_ID IS NULL) OR\n"
         "(MAPPED = 1 AND MAPPING_ID IS NOT NULL)),\n";
    s += "MAPPING_PORT_TYPE INTEGER NOT NULL,\n";
    s += "MAPPING_PORT TEXT\n"
         "CHECK ((MAPPING_PORT IS NULL AND MAPPING_PORT_TYPE = 0) OR\n"
         "(MAPPING_PORT IS NOT NULL AND MAPPING_PORT_TYPE <> 0)),\n";
    s += "ADAPTER_ID INTEGER NOT NULL,\n";
    s += AddressPair("SRC_ADDR");
    s += AddressPair("DST_ADDR");
    s += "SRC_PORT_TYPE INTEGER NOT NULL,\n";
    s += "DST_PORT_TYPE INTEGER NOT NULL,\n";
    s += "SRC_PORT TEXT\n"
         "CHECK ((SRC_PORT IS NULL AND SRC_PORT_TYPE = 0) OR\n"
         "(SRC_PORT IS NOT NULL AND SRC_PORT_TYPE <> 0)),\n";
    s += "DST_PORT TEXT\n"
         "CHECK ((DST_PORT IS NULL AND DST_PORT_TYPE = 0) OR\n"
         "(DST_PORT IS NOT NULL AND DST_PORT_TYPE <> 0)),\n";
    s += "TRACKING INTEGER NOT NULL,\n";
    s += PenaltyTriple("TIME", penalty_bound);
    s += PenaltyTriple("SIZE", penalty_bound);
    s += PenaltyTriple("CONN", penalty_bound);
    s += BooleanColumn("FLOOD_PENALTY_ENABLED");
    s += TypedPair("MATCH_HWADDR", 12);
    s += TypedPair("MATCH_IPHEAD", 0);
    s += "DPI_MASK INTEGER NOT NULL DEFAULT 0,\n";
    s += "USER_PASSWORD TEXT,\n";
    s += "USER_EMAIL TEXT,\n";
    // FLAGS ends with neither comma nor line break, so RULE appends "\n)" while Rule2Table appends
    // ",\n" and more columns.
    s += "FLAGS INTEGER NOT NULL DEFAULT 0";
    return s;
}

// --- base tables (the first release's form) in creation order ---

std::vector<std::string> BaseTables() {
    // Each statement is IF NOT EXISTS, so on an existing file they change nothing and tables
    // altered by later steps keep their current form. QUOTA, SCHEDULE and MAPPING come before
    // RULE, which refers to them.
    return {
        "CREATE TABLE IF NOT EXISTS EVENT (\n"
        "ID INTEGER PRIMARY KEY NOT NULL,\n"
        "MESSAGE_TEXT TEXT NOT NULL,\n"
        "MESSAGE_TIME TIMESTAMP NOT NULL DEFAULT (datetime(CURRENT_TIMESTAMP, 'localtime')),\n"
        "MESSAGE_TYPE INTEGER NOT NULL\n"
        ")",

        "CREATE TABLE IF NOT EXISTS QUOTA (\n" + ManagedHead() +
            "INITIAL_RATE_IN INTEGER NOT NULL,\n"
            "INITIAL_RATE_OUT INTEGER NOT NULL,\n"
            "REDUCED_RATE_IN INTEGER NOT NULL,\n"
            "REDUCED_RATE_OUT INTEGER NOT NULL,\n"
            "THRESHOLD_IN INTEGER NOT NULL,\n"
            "THRESHOLD_OUT INTEGER NOT NULL,\n" +
            BooleanColumn("SMOOTH_DROP") +
            "PERIOD INTEGER NOT NULL,\n"
            "HOURS INTEGER NOT NULL DEFAULT 1,\n"
            "COUNT_METHOD INTEGER NOT NULL\n"
            ")",

        "CREATE TABLE IF NOT EXISTS SCHEDULE (\n" + ManagedHead() +
            "MON CHAR(24) NOT NULL,\n"
            "TUE CHAR(24) NOT NULL,\n"
            "WED CHAR(24) NOT NULL,\n"
            "THU CHAR(24) NOT NULL,\n"
            "FRI CHAR(24) NOT NULL,\n"
            "SAT CHAR(24) NOT NULL,\n"
            "SUN CHAR(24) NOT NULL\n"
            ")",

        "CREATE TABLE IF NOT EXISTS MAPPING (\n" + ManagedHead() +
            "MAPPING_TYPE INTEGER NOT NULL,\n"
            "LOCAL_PORT INTEGER,\n"
            "REDIRECT_URL TEXT\n"
            ")",

        "CREATE TABLE IF NOT EXISTS NOTIFICATION (\n" + ManagedHead() +
            "NOTIFICATION_TYPE INTEGER NOT NULL,\n"
            "SUBJECT TEXT NOT NULL,\n"
            "BODY_TEXT TEXT NOT NULL\n"
            ")",

        "CREATE TABLE IF NOT EXISTS RULE (\n" + RuleColumns(100) + "\n)",

        "CREATE TABLE IF NOT EXISTS RULE_NOTIFICATION (\n"
        "RULE_ID INTEGER NOT NULL REFERENCES RULE(ID) ON UPDATE CASCADE ON DELETE CASCADE,\n"
        "NOTIFICATION_ID INTEGER NOT NULL REFERENCES NOTIFICATION(ID) ON UPDATE CASCADE ON "
        "DELETE CASCADE,\n"
        "PRIMARY KEY(NOTIFICATION_ID, RULE_ID)\n"
        ")",

        "CREATE TABLE IF NOT EXISTS STREAM (\n"
        "ID INTEGER PRIMARY KEY NOT NULL,\n"
        "RULE_ID INTEGER NOT NULL REFERENCES RULE(ID) ON UPDATE CASCADE ON DELETE CASCADE,\n"
        "ADDR_TYPE INTEGER NOT NULL,\n"
        "ADDR_VALUE TEXT NOT NULL\n"
        ")",

        "CREATE TABLE IF NOT EXISTS ADDR_GROUP (\n"
        "ID INTEGER PRIMARY KEY,\n"
        "NAME TEXT NOT NULL\n"
        ")",

        "CREATE TABLE IF NOT EXISTS ADDR_GROUP_ENTRY (\n" + AddressPair("ADDR") +
            BooleanColumn("INVERTED") +
            "COMMENT TEXT,\n"
            "GROUP_ID INTEGER NOT NULL REFERENCES ADDR_GROUP(ID) ON UPDATE CASCADE ON DELETE "
            "CASCADE\n"
            ")",

        "CREATE TABLE IF NOT EXISTS CONFIG (\n"
        "PARAM_NAME TEXT NOT NULL PRIMARY KEY,\n"
        "PARAM_VALUE VARIANT\n"
        ")",

        "CREATE TABLE IF NOT EXISTS BRIDGE (\n" + ManagedHead() +
            "SRC_ADAPTER_ID INTEGER NOT NULL,\n"
            "DST_ADAPTER_ID INTEGER NOT NULL\n"
            ")",

        "CREATE TABLE IF NOT EXISTS HOUR_USAGE (\n"
        "STREAM_ID INTEGER NOT NULL REFERENCES STREAM(ID) ON UPDATE CASCADE ON DELETE CASCADE,\n"
        "DAY DATE NOT NULL,\n"
        "HOUR INTEGER NOT NULL CHECK (HOUR BETWEEN 0 AND 23),\n"
        "RECV_BYTES BIGINT NOT NULL,\n"
        "SEND_BYTES BIGINT NOT NULL\n"
        ")",

        "CREATE TABLE IF NOT EXISTS DAY_USAGE (\n"
        "STREAM_ID INTEGER NOT NULL REFERENCES STREAM(ID) ON UPDATE CASCADE ON DELETE CASCADE,\n"
        "DAY DATE NOT NULL,\n"
        "RECV_BYTES BIGINT NOT NULL,\n"
        "SEND_BYTES BIGINT NOT NULL\n"
        ")",
    };
}

// The day totals kept by triggers up to version 9; version 10 drops them and
// the usage flush keeps the totals itself.
std::vector<std::string> UsageTriggers() {
    // Keep DAY_USAGE equal to the sum of its hours. On insert, the BEFORE trigger adds to an
    // existing day row and the AFTER trigger creates a missing one, so no insert counts twice. On
    // update, the difference is added: an hour going from 100 to 150 received bytes adds 50 to its
    // day.
    return {
        "CREATE TRIGGER IF NOT EXISTS TR_INSERT_HOUR_EXISTS\n"
        "BEFORE INSERT ON HOUR_USAGE\n"
        "WHEN EXISTS (SELECT * FROM DAY_USAGE WHERE STREAM_ID =\n"
        "NEW.STREAM_ID AND DAY = NEW.DAY)\n"
        "BEGIN\n"
        "UPDATE DAY_USAGE\n"
        "SET RECV_BYTES = RECV_BYTES + NEW.RECV_BYTES,\n"
        "SEND_BYTES = SEND_BYTES + NEW.SEND_BYTES\n"
        "WHERE STREAM_ID = NEW.STREAM_ID AND DAY = NEW.DAY;\n"
        "END",

        "CREATE TRIGGER IF NOT EXISTS TR_INSERT_HOUR_NOTEXISTS\n"
        "AFTER INSERT ON HOUR_USAGE\n"
        "WHEN NOT EXISTS (SELECT * FROM DAY_USAGE WHERE STREAM_ID =\n"
        "NEW.STREAM_ID AND DAY = NEW.DAY)\n"
        "BEGIN\n"
        "INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES,\n"
        "SEND_BYTES) VALUES (NEW.STREAM_ID, NEW.DAY,\n"
        "NEW.RECV_BYTES, NEW.SEND_BYTES);\n"
        "END",

        "CREATE TRIGGER IF NOT EXISTS TR_UPDATE_HOUR_EXISTS\n"
        "BEFORE UPDATE ON HOUR_USAGE\n"
        "WHEN EXISTS (SELECT * FROM DAY_USAGE WHERE STREAM_ID =\n"
        "NEW.STREAM_ID AND DAY = NEW.DAY)\n"
        "BEGIN\n"
        "UPDATE DAY_USAGE SET RECV_BYTES =\n"
        "RECV_BYTES + (NEW.RECV_BYTES - OLD.RECV_BYTES),\n"
        "SEND_BYTES =\n"
        "SEND_BYTES + (NEW.SEND_BYTES - OLD.SEND_BYTES)\n"
        "WHERE STREAM_ID = NEW.STREAM_ID AND\n"
        "DAY = NEW.DAY;\n"
        "END",

        "CREATE TRIGGER IF NOT EXISTS TR_UPDATE_HOUR_NOTEXISTS\n"
        "AFTER UPDATE ON HOUR_USAGE\n"
        "WHEN NOT EXISTS (SELECT * FROM DAY_USAGE WHERE STREAM_ID =\n"
        "NEW.STREAM_ID AND DAY = NEW.DAY)\n"
        "BEGIN\n"
        "INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES,\n"
        "SEND_BYTES) VALUES (NEW.STREAM_ID, NEW.DAY,\n"
        "NEW.RECV_BYTES - OLD.RECV_BYTES, \n"
        "NEW.SEND_BYTES - OLD.SEND_BYTES);\n"
        "END",
    };
}

// Every index except IDX_QUOTA_BOOST_UNIQUE, which its upgrade step creates.
std::vector<std::string> BaseIndexes() {
    // Unique indexes keep one stream per rule and address, one hour row per stream, day and hour,
    // and one day row per stream and day.
    return {
        "CREATE INDEX IF NOT EXISTS IDX_ADDR_GROUP_ENTRY\nON ADDR_GROUP_ENTRY(GROUP_ID)",
        "CREATE UNIQUE INDEX IF NOT EXISTS IDX_STREAM_RULE_ID_ADDR\n"
        "ON STREAM(RULE_ID, ADDR_TYPE, ADDR_VALUE)",
        "CREATE UNIQUE INDEX IF NOT EXISTS IDX_HOUR_USAGE_UNIQUE\n"
        "ON HOUR_USAGE(STREAM_ID, DAY, HOUR)",
        "CREATE INDEX IF NOT EXISTS IDX_HOUR_USAGE_DAY_HOUR\nON HOUR_USAGE(DAY, HOUR)",
        "CREATE UNIQUE INDEX IF NOT EXISTS IDX_DAY_USAGE_STREAM_ID\nON DAY_USAGE(STREAM_ID, DAY)",
        "CREATE INDEX IF NOT EXISTS IDX_DAY_USAGE_DAY\nON DAY_USAGE(DAY)",
    };
}

// The RULE columns, with the penalty bound and the THROTTLE_REDUCTION bound raised to 200. It also
// holds the validity and throttle columns that steps 0 and 1 add, in the same order, so "INSERT
// INTO RULE2 SELECT * FROM RULE" matches the columns by position.
std::string Rule2Table() {
    return "CREATE TABLE IF NOT EXISTS RULE2 (\n" + RuleColumns(200) +
           ",\n"
           "VALIDITY_TYPE INTEGER NOT NULL DEFAULT 0,\n"
           "VALIDITY_DATE DATE\n"
           "CHECK ((VALIDITY_TYPE = 0 AND VALIDITY_DATE IS NULL) OR\n"
           "(VALIDITY_TYPE <> 0 AND VALIDITY_DATE IS NOT NULL)),\n"
           "THROTTLE_MASK INTEGER NOT NULL DEFAULT 0,\n"
           "THROTTLE_REDUCTION INTEGER NOT NULL DEFAULT 50\n"
           "CHECK (THROTTLE_REDUCTION BETWEEN 0 AND 200),\n"
           "THROTTLE_DURATION INTEGER NOT NULL DEFAULT 60\n"
           ")";
}

// The message joins the SQLite error text, what failed, the path and the system's text for err.
[[noreturn]] void ThrowFileError(const char* what, const std::string& path, int err) {
    throw ESQLiteException(Format("%s: %s %s (%s)", SQLiteErrorText(14).c_str(), what, path.c_str(),
                                  std::strerror(err)));
}

// Creates dir and its missing parents; folders made here get mode 0700.
// Existing folders are left as they are.
void MakeDataDir(const std::string& dir) {
    // An empty path fails at once with ENOENT.
    if (dir.empty()) ThrowFileError("cannot create the folder", dir, ENOENT);
    size_t pos = 0;
    while (pos != std::string::npos) {
        // The search starts after the first character, so a leading "/" yields no empty part. For
        // "/var/lib/qb" the parts are "/var", "/var/lib" and, once find returns npos, the whole
        // "/var/lib/qb", which also ends the loop.
        pos = dir.find('/', pos + 1);
        const std::string part = dir.substr(0, pos);
        struct stat st {};
        // A path that exists must be a folder, and its mode is not touched; "continue" moves on to
        // the next part.
        if (::stat(part.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) ThrowFileError("not a folder:", part, ENOTDIR);
            continue;
        }
        if (::mkdir(part.c_str(), 0700) != 0) {
            // Another process made the folder between stat and mkdir; it is then left as it is,
            // without a mode change.
            if (errno == EEXIST) continue;
            ThrowFileError("cannot create the folder", part, errno);
        }
        // mkdir applies the umask; the mode must be exactly 0700.
        if (::chmod(part.c_str(), 0700) != 0) ThrowFileError("cannot set the mode of", part, errno);
    }
}

// Creates the database file with mode 0600, or narrows an existing one to
// 0600: it holds the passwords of the system. SQLite gives its journal the
// mode of the database file.
void PrepareDBFile(const std::string& path) {
    // O_CREAT without O_TRUNC keeps an existing file's content; the mode 0600 applies only when
    // the file is created here.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) ThrowFileError("cannot create the database file", path, errno);
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0) {
        err = errno;
    } else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
        err = errno;
    }
    ::close(fd);
    if (err != 0) ThrowFileError("cannot set the mode of", path, err);
}

// Rows of "PRAGMA foreign_key_check" as one text each.
std::vector<std::string> SortedRows(TSQLiteDB& db) {
    // Row 0 of the result set holds the column names, so data row r starts at r * cols. Fields end
    // with '\x1f', so ("ab","c") and ("a","bc") stay different texts. The sort lets RunUpgradeStep
    // compare two lists with set_difference.
    std::vector<std::string> rows;
    const int cols = db.ResultColumnCount();
    for (int r = 1; r <= db.ResultRowCount(); ++r) {
        std::string row;
        for (int c = 0; c < cols; ++c) {
            row += db.GetResultSet(static_cast<size_t>(r * cols + c));
            row += '\x1f';
        }
        rows.push_back(std::move(row));
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

}  // namespace

// A step applies only to a database at version from, and leaves it at from + 1.
struct TCoreDB::TUpgradeStep {
    int from;
    // A table rebuild: foreign keys are switched off around the transaction
    // and checked before it commits.
    bool rebuild;
    std::vector<std::string> statements;
};

// The order matters: the folder, then the file's mode, then Open, so SQLite never creates the file
// itself with a wider mode. Empty strings bind as NULL from here on, which BindConfigValue works
// around.
TCoreDB::TCoreDB(const std::string& data_dir, TUpgradeHook upgrade_hook)
    : upgrade_hook_(std::move(upgrade_hook)) {
    MakeDataDir(data_dir);
    const std::string path = FilePath(data_dir);
    PrepareDBFile(path);
    SetNullEmptyStrings(true);
    Open(path);
}

// An in-memory database with no file and no upgrade hook; target_version_ stops
// InitializeDatabase's upgrades at version.
TCoreDB::TCoreDB(TSchemaOnly, int version) : target_version_(version) {
    SetNullEmptyStrings(true);
    Open(":memory:");
}

TCoreDB::~TCoreDB() = default;

// Built once, on first call: one probe per version from 0 up to kSchemaVersion. Each maps an
// upper-case table or index name to its CREATE text.
const std::vector<std::map<std::string, std::string>>& TCoreDB::Definitions() {
    // Each version's schema as the upgrade path makes it, which is also what
    // a fresh database of that version held.
    static const std::vector<std::map<std::string, std::string>> definitions = [] {
        std::vector<std::map<std::string, std::string>> all;
        for (int version = 0; version <= kSchemaVersion; ++version) {
            TCoreDB probe(TSchemaOnly{}, version);
            TSQLiteLockGuard guard(probe);
            probe.FetchTable(
                "SELECT upper(name), sql FROM sqlite_schema WHERE type IN ('table', 'index') "
                "AND sql IS NOT NULL AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
            std::map<std::string, std::string> objects;
            for (int row = 1; row <= probe.ResultRowCount(); ++row) {
                // Two columns, with row 0 holding the headers, so data row r starts at index r *
                // 2.
                const auto at = static_cast<size_t>(row) * 2;
                objects.emplace(probe.GetResultSet(at), probe.GetResultSet(at + 1));
            }
            all.push_back(std::move(objects));
        }
        return all;
    }();
    return definitions;
}

std::string TCoreDB::FilePath(const std::string& data_dir) {
    // "/data/" and "/data" both give "/data/" followed by kFileName, so no double slash appears.
    if (!data_dir.empty() && data_dir.back() == '/') return data_dir + kFileName;
    return data_dir + "/" + kFileName;
}

const std::vector<std::string>& TCoreDB::KnownObjects() {
    static const std::vector<std::string> objects = {
        // tables
        "EVENT", "QUOTA", "SCHEDULE", "MAPPING", "NOTIFICATION", "RULE", "RULE_NOTIFICATION",
        "STREAM", "ADDR_GROUP", "ADDR_GROUP_ENTRY", "CONFIG", "BRIDGE", "HOUR_USAGE", "DAY_USAGE",
        "QUOTA_BOOST", "WEBFILE", "ADAPTER",
        // indexes
        "IDX_ADDR_GROUP_ENTRY", "IDX_STREAM_RULE_ID_ADDR", "IDX_HOUR_USAGE_UNIQUE",
        "IDX_HOUR_USAGE_DAY_HOUR", "IDX_DAY_USAGE_STREAM_ID", "IDX_DAY_USAGE_DAY",
        "IDX_QUOTA_BOOST_UNIQUE"};
    return objects;
}

const std::vector<std::string>& TCoreDB::LegacyTriggers() {
    static const std::vector<std::string> names = {
        "TR_INSERT_HOUR_EXISTS", "TR_INSERT_HOUR_NOTEXISTS", "TR_UPDATE_HOUR_EXISTS",
        "TR_UPDATE_HOUR_NOTEXISTS"};
    return names;
}

// Trigger names are paired with UsageTriggers texts by position, so the two lists must keep the
// same order. at() throws if LegacyTriggers ever has fewer names.
TSQLiteRestoreCheck TCoreDB::RestoreCheck() {
    TSQLiteRestoreCheck check;
    check.max_version = kSchemaVersion;
    check.known_objects = KnownObjects();
    // The usage triggers, as versions 0-9 made them; version 10 drops them,
    // so a file of that version holds no trigger at all.
    const std::vector<std::string> texts = UsageTriggers();
    for (size_t i = 0; i < texts.size(); ++i) {
        check.known_triggers.push_back({LegacyTriggers().at(i), texts[i]});
    }
    check.triggers_below_version = kSchemaVersion;
    check.definitions = Definitions();
    return check;
}

// A non-empty value goes in as a blob. The column's declared type VARIANT has numeric affinity,
// which would store the text "007" as the integer 7; a blob keeps the bytes exactly.
void TCoreDB::BindConfigValue(TSQLiteDB& db, int index, std::string_view value) {
    if (!value.empty()) {
        db.BindBlob(index, value.data(), value.size());
        return;
    }
    // An empty text stays an empty text: NULL would read back as the
    // setting's default. No affinity turns '' into a number.
    const bool null_empty = db.NullEmptyStrings();
    // The connection's empty-string setting is restored on both the normal and the throwing path,
    // so callers see it unchanged.
    db.SetNullEmptyStrings(false);
    try {
        db.BindText(index, value);
    } catch (...) {
        db.SetNullEmptyStrings(null_empty);
        throw;
    }
    db.SetNullEmptyStrings(null_empty);
}

void TCoreDB::WriteConfigValue(std::string_view name, std::string_view value) {
    TSQLiteLockGuard guard(*this);
    // PARAM_NAME is the primary key, so OR REPLACE keeps one row per name and a second write
    // replaces the first. The query is freed on both paths.
    OpenQuery("INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES (?, ?)");
    try {
        BindText(1, name);
        BindConfigValue(*this, 2, value);
        Exec();
    } catch (...) {
        FreeQuery();
        throw;
    }
    FreeQuery();
}

std::optional<std::string> TCoreDB::ReadConfigValue(std::string_view name) {
    TSQLiteLockGuard guard(*this);
    OpenQuery("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = ?");
    std::optional<std::string> value;
    try {
        BindText(1, name);
        // No row for the name gives an empty optional.
        if (Next()) value = GetFieldAsString(0);
    } catch (...) {
        FreeQuery();
        throw;
    }
    FreeQuery();
    return value;
}

void TCoreDB::InitializeDatabase() {
    TSQLiteLockGuard guard(*this);
    SetBusyTimeout(10000);
    // A newer release's schema is not ours to touch, let alone to use.
    if (const int version = Version(); version > kSchemaVersion) {
        throw ESQLiteException(
            Format("The database %s has version %d, newer than the supported version %d",
                   FileName().c_str(), version, kSchemaVersion));
    }
    ExecSQL("PRAGMA temp_store = 2");
    ExecSQL("PRAGMA foreign_keys = ON");
    ExecSQL("PRAGMA synchronous = NORMAL");
    ExecSQL("PRAGMA journal_mode = DELETE");
    CreateBaseSchema();
    // Version() is read again before each step, and the steps are in ascending order, so a file at
    // version 5 runs steps 5, 6, 7, 8 and 9 in one pass. A step whose from is not below
    // target_version_ is skipped, so a probe for version 3 stops at 3.
    for (const TUpgradeStep& step : UpgradeSteps()) {
        if (Version() == step.from && step.from < target_version_) RunUpgradeStep(step);
    }
}

void TCoreDB::CreateBaseSchema() {
    TSQLiteTransaction trans(*this);
    for (const std::string& sql : BaseTables()) ExecSQL(sql);
    // Only a file below the current version gets the triggers; a fresh file at version 0 gets them
    // and step 9 drops them again. The tables, triggers and indexes commit together.
    if (Version() < kSchemaVersion) {
        for (const std::string& sql : UsageTriggers()) ExecSQL(sql);
    }
    for (const std::string& sql : BaseIndexes()) ExecSQL(sql);
    trans.Commit();
}

std::vector<std::string> TCoreDB::ForeignKeyViolations() {
    FetchTable("PRAGMA foreign_key_check");
    return SortedRows(*this);
}

void TCoreDB::RunUpgradeStep(const TUpgradeStep& step) {
    // "PRAGMA foreign_keys" does nothing inside a transaction, so a rebuild
    // switches them off before it begins and on again after it ends, whether
    // it committed or not. With them on, dropping the old table would delete
    // every row that refers to it (streams, usage, boosts).
    if (step.rebuild) ExecSQL("PRAGMA foreign_keys = OFF");
    try {
        TSQLiteTransaction trans(*this);
        std::vector<std::string> before;
        if (step.rebuild) before = ForeignKeyViolations();
        for (const std::string& sql : step.statements) ExecSQL(sql);
        // The hook runs inside the step's transaction after its statements, so a hook that throws
        // undoes the step with them.
        if (upgrade_hook_) upgrade_hook_(*this, step.from);
        if (step.rebuild) {
            // Damage that was there before the rebuild is not its fault and
            // must not stop the start; anything new is.
            std::vector<std::string> after = ForeignKeyViolations();
            std::vector<std::string> added;
            // Both lists are sorted, and set_difference counts duplicates. A violation listed
            // twice before and three times after counts as one added.
            std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                                std::back_inserter(added));
            if (!added.empty()) {
                throw ESQLiteException(Format(
                    "%s: upgrading the database to version %d would break %d "
                    "references between tables",
                    SQLiteErrorText(19).c_str(), step.from + 1, static_cast<int>(added.size())));
            }
        }
        // The new version is written inside the same transaction, so the schema change and its
        // version commit or fail together.
        SetVersion(step.from + 1);
        trans.Commit();
    } catch (...) {
        if (step.rebuild) {
            try {
                ExecSQL("PRAGMA foreign_keys = ON");
            } catch (const ESQLiteException&) {
                // The first error is the one worth reporting.
            }
        }
        throw;
    }
    // Foreign keys go back on only after the commit, once the rebuilt table is in place.
    if (step.rebuild) ExecSQL("PRAGMA foreign_keys = ON");
}

const std::vector<TCoreDB::TUpgradeStep>& TCoreDB::UpgradeSteps() {
    // Steps must stay in ascending order of from, each one above the last, for
    // InitializeDatabase's single pass. Step 4 rebuilds RULE because ALTER TABLE cannot change a
    // CHECK; this raises the penalty and throttle bounds to 200. Step 6 copies the week and month
    // starts from CONFIG into every quota, using 1 when the setting is missing. Step 9 recomputes
    // day totals from their hours only where hour rows still exist.
    static const std::vector<TUpgradeStep> steps = {
        {0,
         false,
         {"ALTER TABLE RULE ADD COLUMN VALIDITY_TYPE INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE RULE ADD COLUMN VALIDITY_DATE DATE CHECK ((VALIDITY_TYPE = 0 AND "
          "VALIDITY_DATE IS NULL) OR (VALIDITY_TYPE <> 0 AND VALIDITY_DATE IS NOT NULL))"}},
        {1,
         false,
         {"ALTER TABLE RULE ADD COLUMN THROTTLE_MASK INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE RULE ADD COLUMN THROTTLE_REDUCTION INTEGER NOT NULL DEFAULT 50 CHECK "
          "(THROTTLE_REDUCTION BETWEEN 0 AND 100)",
          "ALTER TABLE RULE ADD COLUMN THROTTLE_DURATION INTEGER NOT NULL DEFAULT 60"}},
        {2,
         false,
         {"CREATE TABLE QUOTA_BOOST (\n"
          "RULE_ID INTEGER NOT NULL REFERENCES RULE(ID) ON UPDATE CASCADE ON DELETE CASCADE,\n"
          "QUOTA_ID INTEGER NOT NULL REFERENCES QUOTA(ID) ON UPDATE CASCADE ON DELETE CASCADE,\n"
          "THRESHOLD_IN INTEGER NOT NULL,\n"
          "THRESHOLD_OUT INTEGER NOT NULL,\n"
          "EFFECTIVE DATETIME NOT NULL DEFAULT (datetime(CURRENT_TIMESTAMP, 'localtime')),\n"
          "COMMENT TEXT\n"
          ")",
          "CREATE UNIQUE INDEX IDX_QUOTA_BOOST_UNIQUE\n"
          "ON QUOTA_BOOST(RULE_ID, QUOTA_ID, EFFECTIVE)"}},
        {3, false, {"CREATE TABLE WEBFILE (\n" + ManagedHead() + "BYTES BLOB NOT NULL)"}},
        {4,
         true,
         {Rule2Table(), "INSERT INTO RULE2 SELECT * FROM RULE", "DROP TABLE RULE",
          "ALTER TABLE RULE2 RENAME TO RULE"}},
        {5,
         false,
         {"ALTER TABLE QUOTA ADD COLUMN MINUTES INTEGER NOT NULL DEFAULT 5",
          "UPDATE QUOTA SET MINUTES = 5"}},
        {6,
         false,
         {"ALTER TABLE QUOTA ADD COLUMN WEEK_BEGINS INTEGER NOT NULL DEFAULT 1",
          "ALTER TABLE QUOTA ADD COLUMN MONTH_BEGINS INTEGER NOT NULL DEFAULT 1",
          "UPDATE QUOTA SET WEEK_BEGINS = COALESCE((SELECT PARAM_VALUE FROM CONFIG WHERE "
          "PARAM_NAME = 'dates.week.begins'), 1)",
          "UPDATE QUOTA SET MONTH_BEGINS = COALESCE((SELECT PARAM_VALUE FROM CONFIG WHERE "
          "PARAM_NAME = 'dates.month.begins'), 1)"}},
        {7,
         false,
         {"ALTER TABLE ADDR_GROUP ADD COLUMN CLEANUP_ENABLED BOOLEAN NOT NULL CHECK "
          "(CLEANUP_ENABLED IN (0, 1)) DEFAULT 0"}},
        {8,
         false,
         {"CREATE TABLE IF NOT EXISTS ADAPTER (\n" + ManagedHead() + "DESC TEXT NOT NULL)"}},
        {9,
         false,
         {"DROP TRIGGER TR_INSERT_HOUR_EXISTS", "DROP TRIGGER TR_INSERT_HOUR_NOTEXISTS",
          "DROP TRIGGER TR_UPDATE_HOUR_EXISTS", "DROP TRIGGER TR_UPDATE_HOUR_NOTEXISTS",
          // A day row whose hours were already purged keeps its totals: the
          // sums over no rows are NULL and would break NOT NULL.
          "UPDATE DAY_USAGE SET RECV_BYTES = (SELECT SUM(RECV_BYTES) FROM HOUR_USAGE WHERE "
          "HOUR_USAGE.STREAM_ID = DAY_USAGE.STREAM_ID AND HOUR_USAGE.DAY = DAY_USAGE.DAY), "
          "SEND_BYTES = (SELECT SUM(SEND_BYTES) FROM HOUR_USAGE WHERE HOUR_USAGE.STREAM_ID = "
          "DAY_USAGE.STREAM_ID AND HOUR_USAGE.DAY = DAY_USAGE.DAY) WHERE EXISTS (SELECT * FROM "
          "HOUR_USAGE WHERE HOUR_USAGE.STREAM_ID = DAY_USAGE.STREAM_ID AND HOUR_USAGE.DAY = "
          "DAY_USAGE.DAY)"}},
    };
    return steps;
}

}  // namespace qb
