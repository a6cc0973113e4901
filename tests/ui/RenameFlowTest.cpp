/*
 * Follows a rename from the panel's button through the dialog to the unit and back to the list.
 * The button's handler blocks until the dialog closes, so a timer set up beforehand acts from
 * inside the modal loop. Once the handler returns, the test compares what the driver noted, the
 * simulator's log since the case began and the selector's item. The cases share one unit and
 * panel, and the accepted rename comes last because each case expects the dialog to open with
 * "OldName".
 */
#include "tests/ui/PanelWithUnitsFixture.h"
#include "ui/NameScreen.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{
// Waits inside the rename dialog's modal loop for the dialog, notes what it shows, then acts on it.
class DialogDriver final : private juce::Timer
{
public:
    using Action = std::function<void(juce::DialogWindow&, NameScreen&)>;

    // The ticks start here but are delivered only while messages are dispatched, which the modal
    // loop does.
    explicit DialogDriver(Action actionToRun) : action(std::move(actionToRun)) { startTimer(5); }
    ~DialogDriver() override { stopTimer(); }

    // Copies, because the dialog is gone by the time the test reads them.
    juce::String title, shownName;
    juce::Image picture;
    bool acted = false;
    bool forcedClosed = false;

private:
    void timerCallback() override
    {
        // Index 0 is the frontmost modal component. Until that is a dialog window, each tick just
        // returns and the next one looks again.
        auto& modals = *juce::ModalComponentManager::getInstance();
        auto* dialog = modals.getNumModalComponents() > 0
                           ? dynamic_cast<juce::DialogWindow*>(modals.getModalComponent(0))
                           : nullptr;
        if (dialog == nullptr)
            return;
        if (acted)
        {
            // The action should have ended the loop; do not let a fault hang the test.
            if (++ticksAfterAction > 400)
            {
                // Reached on the 401st tick after the action, about two seconds at 5 ms each. The
                // flag makes the case fail even though the loop then ends.
                forcedClosed = true;
                dialog->exitModalState(-1);
            }
            return;
        }
        auto* screen = dynamic_cast<NameScreen*>(dialog->getContentComponent());
        if (screen == nullptr)
            return;
        // Read before the action, which may change the text or close the dialog.
        title = dialog->getName();
        shownName = screen->getNameEditor().getText();
        picture = screen->createComponentSnapshot(screen->getLocalBounds(), true, 1.0f);
        // Set before the action runs, so it runs once even if another tick arrives before a posted
        // click has closed the dialog.
        acted = true;
        action(*dialog, *screen);
    }

    Action action;
    int ticksAfterAction = 0;
};

juce::Button& buttonOf(NameScreen& screen, const juce::String& name)
{
    return *guitest::childNamed<juce::Button>(screen, name);
}

void replaceName(NameScreen& screen, const juce::String& name)
{
    auto& editor = screen.getNameEditor();
    // With everything selected the insertion replaces the old text; an empty name just deletes it.
    editor.selectAll();
    editor.insertTextAtCaret(name);
}

using RenameFlowTest = PanelWithUnitsFixture;
} // namespace

TEST_F(RenameFlowTest, OnlyAnAcceptedNewNameReachesTheUnitAndTheList)
{
    useBlock(150);
    // TearDown still runs after a skip, with no panel made and the simulator not started.
    if (!guitest::displayAvailable())
        GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";

    auto& unit = addUnit(50, DeviceTypeOru16, "OldName");
    startPanel();
    // The rename concerns the selected unit, so the scan's result must be selected first. ID 1 is
    // the first item, as a combo box uses 0 for no selection.
    ASSERT_TRUE(guitest::pumpUntil([this] { return selector().getSelectedId() == 1; }));
    const juce::String oldItem = "OldName   |   IP: 127.0.150.50";

    struct Case
    {
        const char* what;
        DialogDriver::Action action;
        const char* sentName; // nullptr: nothing is sent
    };
    // triggerClick posts its click, which lands after the timer callback has returned; the key
    // presses and the window's close call act within it.
    const Case cases[] = {
        {"escape in the editor",
         [](auto&, NameScreen& s)
         { s.getNameEditor().keyPressed(juce::KeyPress(juce::KeyPress::escapeKey)); },
         nullptr},
        {"cancel button", [](auto&, NameScreen& s) { buttonOf(s, "Cancel").triggerClick(); }, nullptr},
        {"window closed", [](juce::DialogWindow& d, auto&) { d.closeButtonPressed(); }, nullptr},
        {"changed name, then cancel",
         [](auto&, NameScreen& s)
         {
             replaceName(s, "Other");
             buttonOf(s, "Cancel").triggerClick();
         },
         nullptr},
        {"unchanged name accepted", [](auto&, NameScreen& s) { buttonOf(s, "OK").triggerClick(); }, nullptr},
        {"empty name accepted",
         [](auto&, NameScreen& s)
         {
             replaceName(s, "");
             buttonOf(s, "OK").triggerClick();
         },
         nullptr},
        {"new name accepted with Return",
         [](auto&, NameScreen& s)
         {
             replaceName(s, "Stage Left_2");
             s.getNameEditor().keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
         },
         "Stage Left_2"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Limits the search below to this case: with 40 events logged so far, it starts at index
        // 40.
        const auto from = sim.eventCount();
        const auto itemBefore = selector().getItemText(0);
        // Must exist before the button is pressed, or nothing would close the dialog.
        DialogDriver driver(c.action);
        panel->buttonClicked(&button("btnRenameDev")); // returns when the dialog has closed

        // Stops here if no dialog came, since the noted values would all be empty.
        ASSERT_TRUE(driver.acted);
        EXPECT_FALSE(driver.forcedClosed);
        EXPECT_EQ(driver.title, "Rename Oru Unit  [ IP:127.0.150.50 ]");
        EXPECT_EQ(driver.shownName, "OldName");

        // setUserName has already had its reply when the flow returns.
        std::vector<std::string> renames;
        const auto events = sim.events();
        for (auto i = from; i < events.size(); ++i)
            if (events[i].isMessage(SimEvent::Discovery, SetNameRequest))
                renames.push_back(*events[i].name);
        if (c.sentName == nullptr)
        {
            EXPECT_TRUE(renames.empty());
            EXPECT_EQ(selector().getItemText(0), itemBefore);
        }
        else
        {
            // Comparing the whole list also catches a name that was sent twice.
            EXPECT_EQ(renames, std::vector<std::string>{c.sentName});
            EXPECT_EQ(unit.name(), c.sentName);
            EXPECT_EQ(selector().getItemText(0), juce::String(c.sentName) + "   |   IP: 127.0.150.50");
            EXPECT_EQ(selector().getSelectedId(), 1);
        }
        // Comparing pointers is enough, as c refers to the table's own element; one picture is
        // saved, from the first case.
        if (c.what == cases[0].what)
            guitest::savePng(driver.picture, "rename-dialog.png");
    }
    // Shows that the table did include a rename that reached the list; the refused cases alone
    // would leave the old item.
    EXPECT_NE(selector().getItemText(0), oldItem);
}
