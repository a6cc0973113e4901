/*
 * Builds the dialog's controls at fixed positions and turns the user's choice into a modal result.
 * OK and Return lead to accept(), Cancel and Escape to cancel(). accept() reads the editor and
 * lets onAccept decide: false, or no handler, closes with 1 at once, while true puts the dialog
 * into its waiting state until the owner calls finish(). A one-shot timer started by the
 * constructor gives the editor its focus.
 */
#include "ui/NameScreen.h"

#include "ui/EmbeddedTypefaces.h"
#include "ui/PanelStyle.h"

using namespace PanelStyle;

namespace
{
constexpr juce::uint32 editorHighlightColour = 0xff757577;
constexpr juce::uint32 editorOutlineColour = 0xff47474a;
constexpr juce::uint32 editorFocusedOutlineColour = 0xff616164;

constexpr int focusTimer = 0;
constexpr int focusDelayMs = 10;
// One more character than the editor accepts: only a name set by the program can be this long.
constexpr int rejectedNameLength = NameScreen::maxNameLength + 1;

constexpr const char* headerText = "Rename Oru Unit";
constexpr const char* waitingHeaderText = "Waiting for the unit to answer...";
} // namespace

NameScreen::NameScreen(const juce::String& currentName)
{
    setSize(contentWidth, contentHeight);
    // This is the application-wide default look and feel, so the typeface also reaches components
    // outside this dialog that use it.
    juce::LookAndFeel::getDefaultLookAndFeel().setDefaultSansSerifTypeface(
        EmbeddedTypefaces::robotoRegular());
    fontMedium = EmbeddedTypefaces::fontOf(EmbeddedTypefaces::robotoRegular(), 19.0f);

    okButton = std::make_unique<juce::TextButton>("OK");
    styleActionButton(*okButton);
    okButton->addListener(this);
    addAndMakeVisible(*okButton);
    okButton->setBounds(41, 104, 152, 27);

    cancelButton = std::make_unique<juce::TextButton>("Cancel");
    styleActionButton(*cancelButton);
    cancelButton->addListener(this);
    addAndMakeVisible(*cancelButton);
    cancelButton->setBounds(248, 104, 152, 27);

    headerLabel = std::make_unique<juce::Label>("newNameHeader", headerText);
    headerLabel->setFont(fontMedium);
    headerLabel->setJustificationType(juce::Justification::centredLeft);
    headerLabel->setColour(juce::Label::backgroundColourId, juce::Colour(backgroundColour));
    headerLabel->setColour(juce::Label::textColourId, juce::Colour(white));
    headerLabel->setWantsKeyboardFocus(false);
    addAndMakeVisible(*headerLabel);
    headerLabel->setBounds(39, 19, 370, 24);

    nameEditor = std::make_unique<juce::TextEditor>("newNameEdit");
    nameEditor->setFont(fontMedium);
    nameEditor->setMultiLine(false);
    nameEditor->setReturnKeyStartsNewLine(false);
    nameEditor->setReadOnly(false);
    nameEditor->setCaretVisible(true);
    nameEditor->setPopupMenuEnabled(true);
    nameEditor->setSelectAllWhenFocused(true);
    nameEditor->setInputRestrictions(maxNameLength, allowedNameCharacters);
    nameEditor->setColour(juce::TextEditor::backgroundColourId, juce::Colour(backgroundColour));
    nameEditor->setColour(juce::TextEditor::textColourId, juce::Colour(white));
    nameEditor->setColour(juce::TextEditor::highlightColourId, juce::Colour(editorHighlightColour));
    nameEditor->setColour(juce::TextEditor::outlineColourId, juce::Colour(editorOutlineColour));
    nameEditor->setColour(juce::TextEditor::focusedOutlineColourId, juce::Colour(editorFocusedOutlineColour));
    nameEditor->setTooltip("Rename Oru Unit (max " + juce::String(maxNameLength) +
                           " alpha-numeric, underscore, hyphen, period, and space characters only)");
    nameEditor->addListener(this);
    addAndMakeVisible(*nameEditor);
    // Placed relative to the header: x is 39 + 4 = 43 and y is 19 + 24 + 7 = 50, so the editor
    // ends at 79, 25 pixels above the buttons.
    nameEditor->setBounds(headerLabel->getX() + 4, headerLabel->getBottom() + 7, 357, 29);

    // Focus is handed over once the dialog window is on screen.
    startTimer(focusTimer, focusDelayMs);

    newName = currentName;
    // False suppresses the change notification, since this text is not a user's edit.
    nameEditor->setText(newName, false);
}

NameScreen::~NameScreen()
{
    stopTimer(focusTimer);
}

void NameScreen::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colour(backgroundColour));
}

// Children get their bounds in the constructor. Its setSize() call lands here before any child
// exists, so layout code added here must allow for null pointers.
void NameScreen::resized() {}

void NameScreen::timerCallback(int timerID)
{
    // JUCE timers repeat, so stopping it first makes this fire once; otherwise the editor would
    // take the focus back every 10 ms.
    stopTimer(timerID);
    if (timerID == focusTimer)
        nameEditor->toFront(true);
}

void NameScreen::textEditorReturnKeyPressed(juce::TextEditor&)
{
    accept();
}

void NameScreen::textEditorEscapeKeyPressed(juce::TextEditor&)
{
    cancel();
}

void NameScreen::buttonClicked(juce::Button* button)
{
    if (button == okButton.get())
        accept();
    else if (button == cancelButton.get())
        cancel();
}

void NameScreen::accept()
{
    // Keeps onAccept from being called a second time for a name already sent.
    if (waiting)
        return;
    newName = nameEditor->getText();
    // Typing stops at maxNameLength, so only an overlong current name left as it was gets here.
    // The dialog stays open for the user to shorten it.
    if (newName.length() >= rejectedNameLength)
        return;
    if (onAccept && onAccept(newName))
        showWaiting();
    else
        endModalLoop(1);
}

// Nothing in this class sets waiting back to false: a dialog that has waited is meant to be
// closed, not edited again.
void NameScreen::showWaiting()
{
    waiting = true;
    headerLabel->setText(waitingHeaderText, juce::dontSendNotification);
    nameEditor->setReadOnly(true);
    okButton->setEnabled(false);
    cancelButton->setEnabled(false);
}

void NameScreen::finish()
{
    endModalLoop(1);
}

void NameScreen::cancel()
{
    endModalLoop(0);
}

// The modal state belongs to the window around this component, so the result goes to the top-level
// component. The code that ran the dialog receives it as 1 or 0.
void NameScreen::endModalLoop(int result)
{
    if (auto* window = getTopLevelComponent())
        window->exitModalState(result);
}
