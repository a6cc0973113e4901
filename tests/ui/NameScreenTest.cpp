/*
 * Tests the rename screen inside a plain component that runs as a non-blocking modal, so no real
 * dialog window is needed. Each test opens the screen with a current name, drives the editor by
 * key presses, insertions or button clicks, and reads back the text, the new name or the modal
 * result. The screen ends its parent's modal state with 1 for accept and 0 for cancel, while the
 * tests use -1 to close it themselves. Results arrive through the message loop, so it has to be
 * pumped before they can be read.
 */
#include "ui/NameScreen.h"
#include "tests/ui/GuiTestSupport.h"
#include "ui/EmbeddedTypefaces.h"

#include <gtest/gtest.h>

#include <optional>

using guitest::childNamed;

namespace
{
// Exactly 29 characters, the longest name that is accepted.
const juce::String allowed29 = "abcdefghijklmnopqrstuvwxyzABC";
// Exactly 31 characters, two over the limit, using all four kinds of permitted punctuation:
// underscore, hyphen, period and space.
const juce::String allowed31 = "Stage_Left-Rack.01 Main Output9";

// Stands in for the dialog window: the screen's top-level parent, run as a non-blocking modal.
class NameScreenTest : public ::testing::Test
{
protected:
    // Declared before the screen so that it is destroyed after it; the window refers to the screen
    // as a child but does not own it.
    juce::Component window;
    std::unique_ptr<NameScreen> screen;
    std::optional<int> result;

    // Can be called repeatedly in one test, provided the previous modal state has ended. Assigning
    // the new screen destroys the old one.
    void open(const juce::String& currentName)
    {
        screen = std::make_unique<NameScreen>(currentName);
        window.setSize(NameScreen::contentWidth, NameScreen::contentHeight);
        window.addAndMakeVisible(*screen);
        result.reset();
        // Returns at once instead of blocking. The callback runs from the message loop after the
        // modal state ends, so the result stays empty until then.
        window.enterModalState(false, juce::ModalCallbackFunction::create([this](int r) { result = r; }));
    }

    void TearDown() override
    {
        // A test may leave the window modal. Ending that state and pumping delivers the pending
        // callback while the fixture it captures still exists.
        if (window.isCurrentlyModal(false))
            window.exitModalState(-1);
        guitest::pumpFor(std::chrono::milliseconds(20));
    }

    juce::TextEditor& editor() { return screen->getNameEditor(); }

    // Hands each character straight to the editor as a key press, so the test does not depend on
    // the window having keyboard focus.
    void type(const juce::String& keys)
    {
        for (const auto character : keys)
            editor().keyPressed(juce::KeyPress(static_cast<int>(character), 0, character));
    }
};
} // namespace

TEST_F(NameScreenTest, LayoutColoursAndTexts)
{
    open("Desk");
    EXPECT_EQ(screen->getBounds().getWidth(), 442);
    EXPECT_EQ(screen->getBounds().getHeight(), 141);

    auto& header = *childNamed<juce::Label>(*screen, "newNameHeader");
    auto& ok = *childNamed<juce::TextButton>(*screen, "OK");
    auto& cancel = *childNamed<juce::TextButton>(*screen, "Cancel");
    auto& edit = *childNamed<juce::TextEditor>(*screen, "newNameEdit");
    EXPECT_EQ(&edit, &editor());

    EXPECT_EQ(header.getText(), "Rename Oru Unit");
    EXPECT_EQ(header.getBounds(), juce::Rectangle<int>(39, 19, 370, 24));
    EXPECT_EQ(header.getJustificationType(), juce::Justification::centredLeft);
    EXPECT_EQ(header.findColour(juce::Label::backgroundColourId), juce::Colour(0xff232326));
    EXPECT_EQ(header.findColour(juce::Label::textColourId), juce::Colour(0xffffffff));
    EXPECT_FALSE(header.getWantsKeyboardFocus());
    EXPECT_EQ(header.getFont().getTypefaceName(), EmbeddedTypefaces::robotoRegular()->getName());
    EXPECT_FLOAT_EQ(header.getFont().getHeight(), 19.0f);

    EXPECT_EQ(edit.getBounds(), juce::Rectangle<int>(43, 50, 357, 29));
    EXPECT_EQ(edit.getText(), "Desk");
    EXPECT_FALSE(edit.isMultiLine());
    EXPECT_FALSE(edit.getReturnKeyStartsNewLine());
    EXPECT_FALSE(edit.isReadOnly());
    EXPECT_TRUE(edit.isCaretVisible());
    EXPECT_TRUE(edit.isPopupMenuEnabled());
    EXPECT_FLOAT_EQ(edit.getFont().getHeight(), 19.0f);
    EXPECT_EQ(edit.getTooltip(),
              "Rename Oru Unit (max 29 alpha-numeric, underscore, hyphen, period, and space "
              "characters only)");
    const std::pair<int, juce::uint32> editorColours[] = {
        {juce::TextEditor::backgroundColourId, 0xff232326},
        {juce::TextEditor::textColourId, 0xffffffff},
        {juce::TextEditor::highlightColourId, 0xff757577},
        {juce::TextEditor::outlineColourId, 0xff47474a},
        {juce::TextEditor::focusedOutlineColourId, 0xff616164},
    };
    for (const auto& [id, colour] : editorColours)
        EXPECT_EQ(edit.findColour(id), juce::Colour(colour)) << std::hex << id;

    for (auto* button : {&ok, &cancel})
    {
        EXPECT_EQ(button->findColour(juce::TextButton::buttonColourId), juce::Colour(0xff1c4d7f));
        EXPECT_EQ(button->findColour(juce::ComboBox::outlineColourId), juce::Colour(0xff232326));
        EXPECT_EQ(button->findColour(juce::TextButton::textColourOffId), juce::Colour(0xffffffff));
        EXPECT_EQ(button->findColour(juce::TextButton::textColourOnId), juce::Colour(0xffffffff));
    }
    EXPECT_EQ(ok.getBounds(), juce::Rectangle<int>(41, 104, 152, 27));
    EXPECT_EQ(cancel.getBounds(), juce::Rectangle<int>(248, 104, 152, 27));

    // Renders the screen and samples a corner that no child covers, the nearest being the header
    // at (39, 19), so the pixel shows the screen's own background.
    const auto image = screen->createComponentSnapshot(screen->getLocalBounds(), true, 1.0f);
    EXPECT_EQ(image.getPixelAt(2, 2), juce::Colour(0xff232326));
}

TEST_F(NameScreenTest, EditorKeepsToTheNamingRules)
{
    struct Case
    {
        juce::String initial;
        int caret; // -1: select everything first
        juce::String typed, pasted;
        juce::String expected;
    };
    // Typed text goes in first, then pasted text, both at the caret. With the caret at 5,
    // "StageLeft" splits into "Stage" and "Left", so a hyphen gives "Stage-Left". Replacing the
    // selected "Desk" must free its four characters: if they still counted, only 25 of the pasted
    // ones would fit instead of 29.
    const Case cases[] = {
        // A number sign typed mid-name is dropped; the characters around it stay.
        {"StageLeft", 5, "#", "", "StageLeft"},
        {"StageLeft", 5, "-", "", "Stage-Left"},
        {"", 0, "Rack 1_a.b-c!", "", "Rack 1_a.b-c"},
        {"", 0, "", juce::String(juce::CharPointer_UTF8("a#b$c d_e.f-g\xc3\xa9")), "abc d_e.f-g"},
        // Pasting 40 allowed characters keeps the first 29.
        {"", 0, "", allowed29 + "DEFGHIJKLMN", allowed29},
        {"Desk", -1, "", allowed29 + "DEFGHIJKLMN", allowed29},
        // Typing stops at 29 characters.
        {"", 0, allowed29 + "xyz", "", allowed29},
        // A longer name set by the program is shown whole; nothing can be added.
        {allowed31, 31, "x", "y", allowed31},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.initial + " + " + c.typed + c.pasted);
        open(c.initial);
        EXPECT_EQ(editor().getText(), c.initial);
        if (c.caret < 0)
            editor().selectAll();
        else
            editor().setCaretPosition(c.caret);
        type(c.typed);
        if (c.pasted.isNotEmpty())
            editor().insertTextAtCaret(c.pasted);
        EXPECT_EQ(editor().getText(), c.expected);
        // Ends this round's modal state so that the next open can enter a new one. The child is
        // only detached here; the fixture still owns it.
        window.exitModalState(-1);
        window.removeAllChildren();
    }
}

TEST_F(NameScreenTest, AcceptNeedsFewerThan30CharactersCancelAlwaysEnds)
{
    enum class Action
    {
        ok,
        returnKey,
        cancel,
        escapeKey
    };
    struct Case
    {
        juce::String initial;
        int deleteFromEnd;
        Action action;
        std::optional<int> result; // empty: the dialog stays open
        juce::String newName;
    };
    // The limit is tested from both sides: 29 characters close the dialog with 1, 30 keep it open.
    // Starting from 31, one deletion leaves 30 and is still refused, while two leave 29 and are
    // accepted. An empty name is accepted too, and cancelling works at 31 characters.
    const Case cases[] = {
        {"Desk", 0, Action::ok, 1, "Desk"},
        {"Desk", 0, Action::returnKey, 1, "Desk"},
        {"", 0, Action::ok, 1, ""},
        {allowed29, 0, Action::ok, 1, allowed29},
        {allowed31.substring(0, 30), 0, Action::ok, std::nullopt, allowed31.substring(0, 30)},
        {allowed31, 0, Action::returnKey, std::nullopt, allowed31},
        {allowed31, 1, Action::ok, std::nullopt, allowed31.substring(0, 30)},
        {allowed31, 2, Action::ok, 1, allowed31.substring(0, 29)},
        {"Desk", 0, Action::cancel, 0, "Desk"},
        {"Desk", 0, Action::escapeKey, 0, "Desk"},
        {allowed31, 0, Action::cancel, 0, allowed31},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.initial + " action " + juce::String(static_cast<int>(c.action)));
        open(c.initial);
        // Shortens the name through the editor itself, showing that an overlong name can still be
        // cut down to an acceptable length.
        for (int i = 0; i < c.deleteFromEnd; ++i)
        {
            editor().moveCaretToEnd();
            editor().keyPressed(juce::KeyPress(juce::KeyPress::backspaceKey));
        }
        switch (c.action)
        {
        case Action::ok:
            // The click is posted as a message, so nothing has happened yet when this call
            // returns; the pumping below carries it out.
            childNamed<juce::Button>(*screen, "OK")->triggerClick();
            break;
        case Action::returnKey:
            editor().keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
            break;
        case Action::cancel:
            childNamed<juce::Button>(*screen, "Cancel")->triggerClick();
            break;
        case Action::escapeKey:
            editor().keyPressed(juce::KeyPress(juce::KeyPress::escapeKey));
            break;
        }
        if (c.result)
        {
            EXPECT_TRUE(guitest::pumpUntil([this] { return result.has_value(); }, std::chrono::seconds(5)));
            EXPECT_EQ(result, c.result);
        }
        else
        {
            // A refusal sends no signal to wait for, so the loop runs for a fixed time in which a
            // wrongly accepted name would have closed the dialog.
            guitest::pumpFor(std::chrono::milliseconds(100));
            EXPECT_FALSE(result.has_value());
            EXPECT_TRUE(window.isCurrentlyModal(false));
        }
        if (c.action == Action::ok || c.action == Action::returnKey)
        {
            // Also checked after a refusal: the overlong name must remain as entered, not be
            // trimmed to fit.
            EXPECT_EQ(screen->getNewName(), c.newName);
        }
        // Has no effect if the action already closed the dialog. Otherwise the pumping delivers
        // the -1 now, before the next round clears the result; a late callback would be taken for
        // that round's outcome.
        window.exitModalState(-1);
        guitest::pumpFor(std::chrono::milliseconds(10));
        window.removeAllChildren();
    }
}
