// The POSIX platform's own behaviour where it does more than pass a call on.
#include "transport/platform.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// What the system resolver answers for a name: found, and the first address.
std::pair<bool, std::uint32_t> ResolverAnswer(const char* name) {
    hostent entry{};
    hostent* result = nullptr;
    int error = 0;
    char scratch[8192];
    if (gethostbyname_r(name, &entry, scratch, sizeof scratch, &result, &error) != 0 ||
        result == nullptr)
        return {false, 0};
    std::uint32_t first = 0;
    std::memcpy(&first, result->h_addr_list[0], 4);
    return {true, first};
}

TEST(PosixLookup, AnswersNumericNamesAsTheResolverDoes) {
    // Dotted forms that the platform answers without the resolver.
    const char* names[] = {"127.0.0.1",    "127.1",      "10.1.2", "1.2.3.4",
                           "01.02.03.010", "4294967295", "0",      "999.0.0.1",
                           "1.2.3.4.5",    "1..2",       ".1.2.3"};
    for (const char* name : names) {
        std::uint32_t address = 0xDEADBEEF;
        const bool found = PlatformDefaults().gethostbyname(name, &address);
        const auto [resolverFound, resolverAddress] = ResolverAnswer(name);
        EXPECT_EQ(found, resolverFound) << name;
        if (found && resolverFound) {
            EXPECT_EQ(address, resolverAddress) << name;
        }
    }
}

TEST(PosixLookup, ResolvesLocalhostFromTheHostsFile) {
    std::uint32_t address = 0;
    ASSERT_TRUE(PlatformDefaults().gethostbyname("localhost", &address));
    EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
}

}  // namespace
