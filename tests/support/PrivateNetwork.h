#pragma once

namespace testsupport {

// Moves the calling process into a network namespace of its own with only
// the loopback interface up, so fixed ports never collide between parallel
// tests and nothing can reach an address off this machine. Must run before
// any thread starts. Returns false (after a warning on standard error) when
// no namespace could be made; the test then runs in the host's network.
bool EnterPrivateNetwork();

}  // namespace testsupport
