#pragma once

#include "protocol/UnitNameRules.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

// Content of the rename dialog: one editor for a unit's new name under the units' naming rules,
// with OK and Cancel. It only collects the name; it ends its window's modal loop with 1 (accepted)
// or 0 (cancelled). An owner that sends the name somewhere can keep it open, waiting, until the
// answer comes.
class NameScreen final : public juce::Component,
                         public juce::MultiTimer,
                         public juce::TextEditor::Listener,
                         public juce::Button::Listener
{
public:
    static constexpr int maxNameLength = UnitNameRules::maxNameLength;
    static constexpr const char* allowedNameCharacters = UnitNameRules::allowedNameCharacters;
    static constexpr int contentWidth = 442;
    static constexpr int contentHeight = 141;

    // Opens showing the current name, which is not filtered.
    explicit NameScreen(const juce::String& currentName);
    ~NameScreen() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    void timerCallback(int timerID) override;
    void textEditorReturnKeyPressed(juce::TextEditor& editor) override;
    void textEditorEscapeKeyPressed(juce::TextEditor& editor) override;
    void buttonClicked(juce::Button* button) override;

    // The current name until a name is accepted, then the accepted text.
    const juce::String& getNewName() const { return newName; }

    // Called with an accepted name. Returning true keeps the dialog open, waiting (its buttons and
    // editor disabled), until finish(); false closes it at once.
    std::function<bool(const juce::String& acceptedName)> onAccept;
    // Ends a wait: closes the dialog as accepted.
    void finish();
    bool isWaiting() const { return waiting; }

    juce::TextEditor& getNameEditor() { return *nameEditor; }

private:
    void accept();
    void cancel();
    void endModalLoop(int result);
    void showWaiting();

    juce::String newName;
    std::unique_ptr<juce::TextButton> okButton, cancelButton;
    std::unique_ptr<juce::Label> headerLabel;
    std::unique_ptr<juce::TextEditor> nameEditor;
    juce::Font fontMedium;
    bool waiting = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(NameScreen)
};
