# Writes a help2man include file with one subsection per command of a program whose top-level
# --help lists its commands under "Subcommands:", so that its manual page documents every command.
# Run as: cmake -DPROGRAM=<path> -DOUTPUT=<file> -P CommandHelpManSection.cmake
if(NOT PROGRAM OR NOT OUTPUT)
    message(FATAL_ERROR "PROGRAM and OUTPUT must be set")
endif()

function(run_help result)
    execute_process(COMMAND ${PROGRAM} ${ARGN} --help
        OUTPUT_VARIABLE text RESULT_VARIABLE status ERROR_QUIET)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${PROGRAM} ${ARGN} --help failed: ${status}")
    endif()
    set(${result} "${text}" PARENT_SCOPE)
endfunction()

# Text shown as it is: backslashes escaped, lines that would read as requests guarded.
function(as_roff_block result text)
    string(REPLACE "\\" "\\e" text "${text}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
    string(STRIP "${text}" text)
    set(${result} ".nf\n${text}\n.fi\n" PARENT_SCOPE)
endfunction()

run_help(overview)
string(REGEX MATCH "Subcommands:\n(([ ]+[^\n]*\n)+)" listing "${overview}")
if(NOT listing)
    message(FATAL_ERROR "${PROGRAM} --help lists no commands")
endif()
string(REGEX MATCHALL "\n  ([a-z][a-z0-9-]*)" entries "${listing}")

get_filename_component(program_name "${PROGRAM}" NAME)
set(section "[COMMANDS]\n")
foreach(entry IN LISTS entries)
    string(STRIP "${entry}" command)
    run_help(help ${command})
    as_roff_block(block "${help}")
    string(APPEND section ".SS \"${program_name} ${command}\"\n${block}")
    # Commands with commands of their own (show, snapshot, group): one subsection each as well.
    string(REGEX MATCH "Subcommands:\n(([ ]+[^\n]*\n)+)" nested "${help}")
    if(nested)
        string(REGEX MATCHALL "\n  ([a-z][a-z0-9-]*)" nested_entries "${nested}")
        foreach(nested_entry IN LISTS nested_entries)
            string(STRIP "${nested_entry}" subcommand)
            run_help(nested_help ${command} ${subcommand})
            as_roff_block(nested_block "${nested_help}")
            string(APPEND section ".SS \"${program_name} ${command} ${subcommand}\"\n${nested_block}")
        endforeach()
    endif()
endforeach()
file(WRITE "${OUTPUT}" "${section}")
