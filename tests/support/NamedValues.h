#pragma once

// Tables of named constants checked against the values an interface fixes,
// such as the ids, codes and flags of the public J2534 headers.

#include <gtest/gtest.h>

#include <cstddef>

namespace testsupport {

struct NamedValue {
    const char* name;
    unsigned long actual;    // what the header under test gives
    unsigned long expected;  // what the interface fixes
};

// A row naming the constant once: NAMED_VALUE_ROW(CAN, 5).
#define NAMED_VALUE_ROW(name, expected) \
    ::testsupport::NamedValue {         \
#name, name, expected           \
    }

// Each row whose value differs fails the running test under its name.
template <std::size_t N>
void ExpectNamedValues(const NamedValue (&rows)[N]) {
    for (const NamedValue& row : rows) {
        EXPECT_EQ(row.actual, row.expected) << row.name;
    }
}

}  // namespace testsupport
