#pragma once
// The colour tables of the main window and of the dialogs.

namespace tarvel::manager {

// The main window.
namespace window_colour {
inline constexpr const char* BG = "#1e1f24";
inline constexpr const char* CARD = "#262a30";
inline constexpr const char* TEXT = "#ffffff";
inline constexpr const char* MUTED = "#b0b3b8";
inline constexpr const char* ACCENT = "#4a6cf7";
inline constexpr const char* NEUTRAL = "#33363f";
inline constexpr const char* OK = "#3ddc97";
inline constexpr const char* WARN = "#ffbd2e";
inline constexpr const char* ERROR_RED = "#ff5f56";
inline constexpr const char* HEADING = "#9fb3ff";
inline constexpr const char* DISABLED_TEXT = "#6c6f76";
inline constexpr const char* DISABLED_BG = "#2b2d33";
}  // namespace window_colour

// The dialogs.
namespace dialog_colour {
// BG, MUTED and ACCENT repeat the window's values and SURFACE equals its CARD, but nothing links
// them: changing a shared shade means editing both tables.
inline constexpr const char* BG = "#1e1f24";
inline constexpr const char* SURFACE = "#262a30";
inline constexpr const char* INK = "#f2f3f5";
inline constexpr const char* MUTED = "#b0b3b8";
inline constexpr const char* ACCENT = "#4a6cf7";
inline constexpr const char* ON_ACCENT = "#ffffff";
// ACCENT with every channel raised, as SURFACE_ACTIVE is to SURFACE.
inline constexpr const char* ACCENT_ACTIVE = "#607efb";
inline constexpr const char* SURFACE_ACTIVE = "#3b465b";
inline constexpr const char* DISABLED_TEXT = "#727b8b";
inline constexpr const char* FIELD = "#161a20";
inline constexpr const char* PLAIN_BUTTON = "#343c49";
inline constexpr const char* FIELD_BORDER = "#454b59";
}  // namespace dialog_colour

// Frames that must stand out (at least 3:1) against every background they sit on: the
// keyboard focus, the pointer over a button, a check box's edge.
namespace frame_colour {
inline constexpr const char* FOCUS = "#ffffff";
inline constexpr const char* HOVER = "#b0b3b8";
}  // namespace frame_colour

}  // namespace tarvel::manager
