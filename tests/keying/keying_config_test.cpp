// The on-air settings as the keying reads them: lines, lead and tail in range, the rig address.
#include "keying/keying_config.h"

#include <gtest/gtest.h>

namespace clatterbox {
namespace {

// Neither a port nor a rig is set here, and that counts as keying switched off, not as a mistake,
// so there is no problem text.
TEST(KeyingConfig, SettingsWithoutKeyingDriveNothing) {
    const KeyingConfig config = keying_config(OnAirSettings{});
    EXPECT_FALSE(config.any());
    EXPECT_TRUE(config.problem.empty());
}

TEST(KeyingConfig, LinesLeadTailAndRigAreTakenOrCorrected) {
    // The fields from key to rig go into the settings and the want_ ones are compared with the
    // result. The problem is compared word for word; an empty one means the settings were taken or
    // corrected without a message.
    struct Case {
        const char* what;
        LineSetting key, ptt;
        int lead, tail;
        std::optional<std::string> rig;
        ModemLine want_key;
        std::optional<ModemLine> want_ptt;
        long long want_lead, want_tail;
        bool want_rig;
        const char* problem;
    };
    // Lead is held to 0 to 500 ms and tail to 0 to 2000 ms without a message: -5 and 99999 become
    // 0 and 2000, 501 and -1 become 500 and 0. A missing key line falls back to DTR, also
    // silently. RTS given twice stays the key and leaves PTT without a line, and an unreadable rig
    // is dropped; these two set a problem, and the other settings still hold.
    const Case cases[] = {
        {"defaults",
         LineSetting::dtr,
         LineSetting::none,
         50,
         200,
         {},
         ModemLine::dtr,
         {},
         50,
         200,
         false,
         ""},
        {"rts key, dtr ptt, rig", LineSetting::rts, LineSetting::dtr, 0, 2000, "127.0.0.1:4532",
         ModemLine::rts, ModemLine::dtr, 0, 2000, true, ""},
        {"out of range",
         LineSetting::dtr,
         LineSetting::rts,
         -5,
         99999,
         {},
         ModemLine::dtr,
         ModemLine::rts,
         0,
         2000,
         false,
         ""},
        {"lead too long",
         LineSetting::dtr,
         LineSetting::rts,
         501,
         -1,
         {},
         ModemLine::dtr,
         ModemLine::rts,
         500,
         0,
         false,
         ""},
        {"same line twice",
         LineSetting::rts,
         LineSetting::rts,
         50,
         200,
         {},
         ModemLine::rts,
         {},
         50,
         200,
         false,
         "Key: RTS cannot be both key and PTT"},
        {"no key line",
         LineSetting::none,
         LineSetting::rts,
         50,
         200,
         {},
         ModemLine::dtr,
         ModemLine::rts,
         50,
         200,
         false,
         ""},
        {"bad rig",
         LineSetting::dtr,
         LineSetting::none,
         50,
         200,
         "localhost",
         ModemLine::dtr,
         {},
         50,
         200,
         false,
         "Rig \"localhost\": not HOST:PORT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OnAirSettings settings;
        settings.key_port = "/dev/ttyUSB0";
        settings.key_line = c.key;
        settings.ptt_line = c.ptt;
        settings.ptt_lead_ms = c.lead;
        settings.ptt_tail_ms = c.tail;
        settings.rig = c.rig;
        const KeyingConfig config = keying_config(settings);
        // The port is kept in every row, so a problem with PTT or the rig does not take it away.
        EXPECT_EQ(config.port, std::optional<std::string>("/dev/ttyUSB0"));
        EXPECT_EQ(config.key_line, c.want_key);
        EXPECT_EQ(config.ptt_line, c.want_ptt);
        EXPECT_EQ(config.lead.count(), c.want_lead);
        EXPECT_EQ(config.tail.count(), c.want_tail);
        EXPECT_EQ(config.rig.has_value(), c.want_rig);
        EXPECT_EQ(config.problem, c.problem);
    }
}

TEST(KeyingConfig, RigAloneIsKeyingAndAnEmptyPortIsNone) {
    OnAirSettings settings;
    settings.key_port = "";
    settings.rig = "4532";
    const KeyingConfig config = keying_config(settings);
    EXPECT_FALSE(config.port);
    ASSERT_TRUE(config.rig);
    EXPECT_EQ(config.rig->text(), "127.0.0.1:4532");
    EXPECT_TRUE(config.any());
}

}  // namespace
}  // namespace clatterbox
