// linkwisp-migrate [--append] DATA_DB [URL]
// Copies a Linkwisp data.db into PostgreSQL. The connection comes from URL or,
// to keep a password off the command line, from LINKWISP_DB_URL.
// Exit: 0 copied, 1 failed, 2 usage, 3 the table already has rows (--append).
#include "plugins/linkwisp/db_url.h"
#include "tools/linkwisp-migrate/migrate.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char **argv) {
    using namespace raven::linkwisp;
    MigrateRequest request;
    std::vector<std::string> positional;
    // An unknown option replaces everything gathered so far with three empty strings. That fails
    // the two-argument check below and leads to the usage text, whatever the other arguments are.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--append")
            request.append = true;
        else if (!arg.empty() && arg[0] == '-')
            positional.assign(3, "");  // unknown option: usage
        else
            positional.push_back(arg);
    }
    const char *fromEnvironment = std::getenv("LINKWISP_DB_URL");
    // The environment URL is used only when DATA_DB is the sole word given. An explicit URL wins
    // over it, and an unset or empty variable adds nothing.
    if (positional.size() == 1 && fromEnvironment && *fromEnvironment) positional.push_back(fromEnvironment);
    // Too few or too many words, or an empty one (including those left by an unknown option), end
    // here with exit status 2 before anything is opened.
    if (positional.size() != 2 || positional[0].empty() || positional[1].empty()) {
        std::fprintf(stderr,
                     "usage: linkwisp-migrate [--append] DATA_DB [URL]\n"
                     "  copies the rows of DATA_DB, oldest first, into table su_url of the PostgreSQL\n"
                     "  database at URL (or $LINKWISP_DB_URL); refuses a table that has rows unless --append\n");
        return 2;
    }
    request.dataDb = positional[0];
    request.url = positional[1];
    // Both messages below name the database by this description, not by the raw URL.
    const std::string where = describeDbUrl(request.url);

    MigrateReport report;
    switch (migrateLinks(request, report)) {
    case MigrateOutcome::Copied:
        std::printf("copied %ld rows from %s to %s in row order (%ld keys hashed, %ld in the clear)\n", report.rows,
                    request.dataDb.c_str(), where.c_str(), report.hashedKeys, report.clearKeys);
        return 0;
    case MigrateOutcome::TargetNotEmpty:
        std::fprintf(stderr, "su_url at %s already has rows; nothing copied (--append copies after them)\n",
                     where.c_str());
        return 3;
    // A failure falls out of the switch to the shared message. migrateLinks has already put the
    // reason in report.error.
    case MigrateOutcome::Failed:
        break;
    }
    std::fprintf(stderr, "nothing copied: %s\n", report.error.c_str());
    return 1;
}
