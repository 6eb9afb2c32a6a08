// GPIO and LED drivers against the virtual board's sysfs.
#include "drivers_fixture.h"
#include "gpio-sysfs.h"
#include "led-sysfs.h"

#include <unistd.h>

namespace {

using namespace drivers_test;

// Fetches the board's state anew on each call, so successive checks see the level at that moment.
// Lines are keyed by their number as text.
nlohmann::json line(int pin)
{
    return vb::state("gpio")[std::to_string(pin)];
}

// The writes the board's sysfs received, as "file=data".
std::vector<std::string> sysfs_writes()
{
    std::vector<std::string> out;
    for (auto &w : vb::state("sysfs_writes"))
        out.push_back(w["file"].get<std::string>() + "=" + w["data"].get<std::string>());
    return out;
}

using Gpio = OnBoard;

TEST_F(Gpio, OutputIsExportedDrivenAndReleased)
{
    // Leaves only the writes made by gpio_open in the log, so the exact sequence can be compared.
    ASSERT_EQ("ok", vb::command("sysfs-log clear"));
    gpio_device *cs = gpio_open(96, GPIO_MODE_OUTPUT_HIGH);
    ASSERT_NE(nullptr, cs);
    // The order matters: exporting creates the gpio96 directory, and a line must be an output
    // before it accepts a value.
    EXPECT_EQ((std::vector<std::string>{"/sys/class/gpio/export=96", "/sys/class/gpio/gpio96/direction=out",
                                        "/sys/class/gpio/gpio96/value=1"}),
              sysfs_writes());
    EXPECT_EQ(96, cs->pin);
    EXPECT_TRUE(line(96)["exported"].get<bool>());
    EXPECT_EQ("out", line(96)["direction"].get<std::string>());
    EXPECT_EQ(1, line(96)["level"].get<int>());
    // Opened as OUTPUT_HIGH but reported as plain OUTPUT: the starting level is not part of the
    // mode.
    EXPECT_EQ(GPIO_MODE_OUTPUT, cs->get_mode(cs));
    EXPECT_EQ(1, cs->get_value(cs));

    EXPECT_EQ(0, cs->set_value(cs, 0));
    EXPECT_EQ(0, line(96)["level"].get<int>());
    EXPECT_EQ(0, cs->get_value(cs));

    ASSERT_EQ("ok", vb::command("sysfs-log clear"));
    cs->close(cs);
    // The direction has to be written first, since unexporting removes the file.
    EXPECT_EQ((std::vector<std::string>{"/sys/class/gpio/gpio96/direction=in", "/sys/class/gpio/unexport=96"}),
              sysfs_writes())
        << "released as an input before it is unexported";
    EXPECT_FALSE(line(96)["exported"].get<bool>()) << "closing unexports";
    // The last value driven was 0, so reading 1 here proves the driver let go of the line.
    EXPECT_EQ(1, line(96)["level"].get<int>()) << "released to its pull-up";
    EXPECT_NE(0, access("/sys/class/gpio/gpio96", F_OK));
    EXPECT_EQ(0u, vb::violations());
}

// The board changes the level while the line stays open, so get_value has to read it afresh each
// time.
TEST_F(Gpio, InputFollowsTheBoard)
{
    gpio_device *done = gpio_open(130, GPIO_MODE_INPUT);
    ASSERT_NE(nullptr, done);
    EXPECT_EQ(GPIO_MODE_INPUT, done->get_mode(done));
    EXPECT_EQ(0, done->get_value(done));
    ASSERT_EQ("ok", vb::command("gpio 130 drive 1"));
    EXPECT_EQ(1, done->get_value(done));
    ASSERT_EQ("ok", vb::command("gpio 130 drive 0"));
    EXPECT_EQ(0, done->get_value(done));
    vb::LogCapture log;
    // The failure must reach the caller as -1 as well as the log.
    EXPECT_EQ(-1, done->set_value(done, 1)) << "the kernel refuses a value on an input";
    EXPECT_NE(std::string::npos, log.text().find("Failed to write: Operation not permitted"));
    done->close(done);
}

// The refusal comes at the first step, the export write, so there is no device to close.
TEST_F(Gpio, LineMissingFromTheBoardIsNotOpened)
{
    vb::LogCapture log;
    EXPECT_EQ(nullptr, gpio_open(7, GPIO_MODE_INPUT));
    EXPECT_NE(std::string::npos, log.text().find("Failed to write: /sys/class/gpio/export: Invalid argument"));
}

using Led = OnBoard;

// The trigger is chosen once, when the LED is opened; each blink then fires exactly one shot.
// Closing leaves the trigger in place.
TEST_F(Led, BlinksWithTheOneshotTrigger)
{
    led_device *led = led_open("led3:red:lora");
    ASSERT_NE(nullptr, led);
    EXPECT_EQ("oneshot", vb::state("leds")["led3:red:lora"]["trigger"].get<std::string>());
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(0, led->blink(led));
    EXPECT_EQ(3, vb::state("leds")["led3:red:lora"]["shots"].get<int>());
    led->close(led);
    EXPECT_EQ("oneshot", vb::state("leds")["led3:red:lora"]["trigger"].get<std::string>());
}

// Two different failures: an LED that exists but refuses the trigger, and one whose trigger file
// is absent.
TEST_F(Led, RefusedTriggerOrMissingLedIsNotOpened)
{
    ASSERT_EQ("ok", vb::command("fault led3:red:lora.no-oneshot on"));
    {
        // The inner scope ends this capture before the second begins, so each message is looked
        // for in its own log.
        vb::LogCapture log;
        EXPECT_EQ(nullptr, led_open("led3:red:lora"));
        EXPECT_NE(std::string::npos, log.text().find("Failed to configure: Invalid argument"));
    }
    vb::LogCapture log;
    EXPECT_EQ(nullptr, led_open("led9:blue:none"));
    EXPECT_NE(std::string::npos,
              log.text().find("Failed to open: /sys/class/leds/led9:blue:none/trigger: No such file or directory"));
}

}  // namespace
