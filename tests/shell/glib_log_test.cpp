// GLib's messages through the program's logger: at their levels, under their domains' targets,
// filtered by the same directives.
#define G_LOG_DOMAIN "Dira-Test"
#include <glib.h>
#include <gtest/gtest.h>

#include "platform/log/capture.hpp"
#include "shell/shell.hpp"

namespace dira::shell {
namespace {

// GLib lets a program set its log writer only once, so the second call reports this as an error
// value. The first routing stays in force for both halves of the test.
TEST(GlibLog, MessagesArriveThroughTheLoggerAtTheirLevels) {
  ASSERT_TRUE(route_glib_logs());
  EXPECT_EQ(route_glib_logs(), std::unexpected(std::string("GLib's log writer is set already")));

  {
    log::ScopedCapture capture;
    g_warning("disk %d is full", 3);
    g_message("hello");
    g_info("for your information");
    g_debug("details");
    g_log("Gtk", G_LOG_LEVEL_CRITICAL, "assertion failed");
    // The macros above pass on G_LOG_DOMAIN; a null domain has to be given by hand, and its target
    // is then plain "glib" with no suffix.
    g_log_structured_standard(nullptr, G_LOG_LEVEL_WARNING, __FILE__, "1", G_STRFUNC, "no domain");
    using L = log::Level;
    // The '-' of "Dira-Test" arrives as '_' in the target.
    EXPECT_TRUE(capture.contains(L::warn, "glib::Dira_Test", "disk 3 is full"));
    EXPECT_TRUE(capture.contains(L::info, "glib::Dira_Test", "hello"));
    EXPECT_TRUE(capture.contains(L::info, "glib::Dira_Test", "for your information"));
    EXPECT_TRUE(capture.contains(L::debug, "glib::Dira_Test", "details"));
    EXPECT_TRUE(capture.contains(L::error, "glib::Gtk", "assertion failed"));
    EXPECT_TRUE(capture.contains(L::warn, "glib", "no domain"));
    EXPECT_EQ(capture.records().size(), 6U);
  }

  // The logger's directives decide, as for the program's own targets.
  auto filter = log::Filter::parse("info,glib::Gtk=error");
  ASSERT_TRUE(filter);
  // The bare "info" drops g_debug, while "glib::Gtk=error" drops Gtk's warning and lets its
  // critical through, since criticals arrive as errors.
  log::ScopedCapture filtered(*filter);
  g_log("Gtk", G_LOG_LEVEL_WARNING, "dropped");
  g_log("Gtk", G_LOG_LEVEL_CRITICAL, "kept");
  g_debug("dropped too");
  g_message("kept too");
  ASSERT_EQ(filtered.records().size(), 2U);
  EXPECT_EQ(filtered.records()[0].message, "kept");
  EXPECT_EQ(filtered.records()[1].message, "kept too");
}

}  // namespace
}  // namespace dira::shell
