# The JUCE modules are compiled once into oru_juce and linked by every target that needs them.
add_library(oru_juce STATIC)
# Each module's source is a batch of its own already; batching them together would clash.
set_target_properties(oru_juce PROPERTIES UNITY_BUILD OFF)
target_link_libraries(oru_juce
    PRIVATE
        juce::juce_core
        juce::juce_events
        juce::juce_data_structures
        juce::juce_graphics
        juce::juce_gui_basics
    PUBLIC
        juce::juce_recommended_config_flags
        juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
# One place for the module configuration.
target_compile_definitions(oru_juce PUBLIC
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1)
# Consumers see the module headers and definitions, not the module sources, and see the headers
# as system headers, so that the project's own warnings are not raised inside the framework.
target_include_directories(oru_juce SYSTEM INTERFACE
    $<TARGET_PROPERTY:oru_juce,INCLUDE_DIRECTORIES>)
target_compile_definitions(oru_juce INTERFACE
    $<TARGET_PROPERTY:oru_juce,COMPILE_DEFINITIONS>)
set_target_properties(oru_juce PROPERTIES POSITION_INDEPENDENT_CODE ON)
