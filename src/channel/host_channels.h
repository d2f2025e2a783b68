#pragma once

// The names of the host's own channels, shared by the host that answers them and the App that calls
// them.
namespace hostChannel {

// Whether the app may send Apple Events to another application (method "status").
inline constexpr const char automation[] = "uk.co.kestrune.parlevo/automation";
// Whether the app opens at login (methods "status", "enable", "disable").
inline constexpr const char loginItem[] = "uk.co.kestrune.parlevo/login_item";

} // namespace hostChannel
