// cryptosvc's random start-up as a secure program on the secure-world stand-in (securek and its
// logger) on a board whose monitor offers no true random source: the seeding fails, with no
// quiet fallback to another source, and the console shows why.
#include "openssl_engine.h"

#include "securelogger_fixture.h"

namespace {

TEST(StandIn, SeedingErrorReachesTheConsole)
{
    EXPECT_EQ(ose_prepare_random(), 200);
    std::string said = read_logger_until("Could not properly seed the PRNG (200)");
    EXPECT_NE(said.find("failed to obtain true random seed from monitor (38)"), std::string::npos) << said;
    EXPECT_NE(said.find("[OSE         ]"), std::string::npos) << said;
}

}  // namespace

int main(int argc, char **argv)
{
    return securelogger_fixture::main_with_logger(argc, argv, {"--no-random"});
}
