// cryptosvc's random start-up as a secure program on the secure-world stand-in (securek and its
// logger): the stand-in's monitor has no random function yet, so the seeding fails, and the
// console shows why. The bridge is not there yet, so the program's start goes no further.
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
    return securelogger_fixture::main_with_logger(argc, argv);
}
