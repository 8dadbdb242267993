#pragma once

// The core's database: where its file lives, how the connection is tuned,
// every table and index, and the numbered steps that bring a database written
// by an older release up to the current schema.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/SQLiteDB.h"

namespace qb {

class TCoreDB : public TSQLiteDBEx {
public:
    // The schema this program writes (user_version).
    static constexpr int kSchemaVersion = 10;
    static constexpr const char* kFileName = "Quenbrook.DB";

    // Runs inside every upgrade step's transaction (database lock held), after
    // the step's statements and before its checks and the new version are
    // written; from_version is the version the step starts at. For tests: a
    // hook that throws (or ends the process) interrupts a step half-way, one
    // that changes rows shows what the step's checks catch.
    using TUpgradeHook = std::function<void(TCoreDB& db, int from_version)>;

    // Creates data_dir (mode 0700, with its missing parents) and the database
    // file in it (mode 0600; an existing file is narrowed to 0600), opens it
    // with NullEmptyStrings on, and creates or upgrades the schema.
    // Raises ESQLiteException when the folder, the file or the schema cannot
    // be set up; an interrupted upgrade resumes at the next open.
    explicit TCoreDB(const std::string& data_dir, TUpgradeHook upgrade_hook = nullptr);
    ~TCoreDB() override;

    static std::string FilePath(const std::string& data_dir);

    // Names of every table and index a database of this program may hold at
    // any schema version.
    static const std::vector<std::string>& KnownObjects();
    // Names of the usage triggers of versions 0-9, in the order they are made.
    static const std::vector<std::string>& LegacyTriggers();
    // What a backup must satisfy before it may replace the live database.
    static TSQLiteRestoreCheck RestoreCheck();

    // Settings rows (CONFIG). PARAM_VALUE is declared VARIANT, which gives it
    // numeric affinity: a value bound as text such as "007" or "12.50" would
    // be stored as the number 7 or 12.5. Values are therefore bound as blobs
    // holding the UTF-8 text, which no affinity converts, and read back as
    // text; an empty text is stored as an empty text, so that it reads back
    // empty (a missing row, or NULL, means the setting's default). Rows
    // written as numbers by older releases read back as their decimal text.
    static void BindConfigValue(TSQLiteDB& db, int index, std::string_view value);
    // Both take the database lock and use the one prepared statement.
    void WriteConfigValue(std::string_view name, std::string_view value);
    // nullopt when there is no row; empty text when the value is NULL.
    std::optional<std::string> ReadConfigValue(std::string_view name);

protected:
    // Pragmas, base tables, then every pending upgrade step, each with its
    // version change in one transaction. Holds the database lock throughout.
    void InitializeDatabase() override;

private:
    struct TSchemaOnly {};
    // An in-memory database holding the schema of `version` and no rows.
    TCoreDB(TSchemaOnly, int version);
    // The CREATE statement of every table and index per schema version.
    static const std::vector<std::map<std::string, std::string>>& Definitions();

    struct TUpgradeStep;
    static const std::vector<TUpgradeStep>& UpgradeSteps();

    void CreateBaseSchema();
    void RunUpgradeStep(const TUpgradeStep& step);
    std::vector<std::string> ForeignKeyViolations();

    TUpgradeHook upgrade_hook_;
    // Upgrade steps stop at this version.
    int target_version_ = kSchemaVersion;
};

}  // namespace qb
