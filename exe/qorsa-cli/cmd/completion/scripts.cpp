// The completion scripts. Each asks the program itself for candidates with the request command
// and turns the directive bits into the shell's own options.
#include <fmt/core.h>

#include "exe/qorsa-cli/cmd/completion/completion.h"

namespace qorsa::completion {

namespace {

// Every "@P@" becomes the program's name, "@REQ@" the request command.
std::string Fill(std::string_view tmpl, std::string_view program, std::string_view request) {
  // The templates are full of braces, which fmt::format would read as replacement fields, so the
  // two marks are replaced by hand here and the shell code can stay as the shell reads it.
  std::string out;
  // The loop header has no step of its own: each branch moves i past what it has consumed, by 3, 5
  // or 1. A new mark needs its own step of its full length, or its tail would be copied into the
  // script.
  for (size_t i = 0; i < tmpl.size();) {
    // substr cuts the count at the end of the text, so a compare near the end sees a shorter piece
    // and simply fails. For "__@P@_debug" and "prog", i stops at 2, "prog" is appended, and
    // copying goes on at 5 with "_debug".
    if (tmpl.substr(i, 3) == "@P@") {
      // The inserted text goes to out and is not scanned again, so a mark within the program's
      // name would stay as it is.
      out += program;
      i += 3;
    } else if (tmpl.substr(i, 5) == "@REQ@") {
      out += request;
      i += 5;
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

// __start_@P@ is the entry. Its locals cur, words, out and directive reach the helpers through
// bash's dynamic scope, so the helpers work only when called from it, in its order: collect the
// words, cut them at the cursor, ask the program, process. The request is built before cur loses
// its "--flag=" part: the program sees the whole word, while the matching uses the value alone.
// The answer is split at its last ":", so candidates may hold colons. For cur "host:8",
// __@P@_handle_special_char cuts "host:" from the candidate "host:80", because bash replaces only
// the "8".
const char* const kBash = R"BASH(
__@P@_debug()
{
    if [[ -n ${BASH_COMP_DEBUG_FILE-} ]]; then
        echo "$*" >> "${BASH_COMP_DEBUG_FILE}"
    fi
}

# The part of _init_completion this script needs, for shells without the bash-completion package.
__@P@_init_completion()
{
    COMPREPLY=()
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref "$@" cur prev words cword
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD-1]}
    fi
}

# Asks the program for the candidates of the words up to the cursor; sets out and directive.
__@P@_get_completion_results()
{
    # The first word as typed, so that an alias or a path to the program works too.
    local requestComp="${words[0]} @REQ@" w
    for w in "${words[@]:1}"; do
        requestComp+=" $(printf '%q' "$w")"
    done
    # A flag written with "=" completes only its value.
    if [[ $cur == -*=* ]]; then
        cur="${cur#*=}"
    fi
    __@P@_debug "Calling ${requestComp}"
    out=$(eval "${requestComp}" 2>/dev/null)
    if [[ $out == *:* ]]; then
        directive=${out##*:}
        out=${out%:*}
    else
        directive=0
    fi
    __@P@_debug "Directive ${directive}, candidates: ${out}"
}

__@P@_process_completion_results()
{
    local shellCompDirectiveError=1
    local shellCompDirectiveNoSpace=2
    local shellCompDirectiveNoFileComp=4
    local shellCompDirectiveFilterFileExt=8
    local shellCompDirectiveFilterDirs=16
    local shellCompDirectiveKeepOrder=32

    if (((directive & shellCompDirectiveError) != 0)); then
        __@P@_debug "The program reported an error; no completion"
        return
    fi
    if (((directive & shellCompDirectiveNoSpace) != 0)); then
        if [[ $(type -t compopt) == builtin ]]; then
            compopt -o nospace
        else
            __@P@_debug "No compopt: cannot drop the trailing blank"
        fi
    fi
    if (((directive & shellCompDirectiveKeepOrder) != 0)); then
        if [[ $(type -t compopt) == builtin ]] && ((BASH_VERSINFO[0] > 4 || (BASH_VERSINFO[0] == 4 && BASH_VERSINFO[1] >= 4))); then
            compopt -o nosort
        else
            __@P@_debug "No compopt or no nosort before bash 4.4: cannot keep the order"
        fi
    fi
    if (((directive & shellCompDirectiveNoFileComp) != 0)); then
        if [[ $(type -t compopt) == builtin ]]; then
            compopt +o default
        else
            __@P@_debug "No compopt: cannot turn file completion off"
        fi
    fi

    local completions=() activeHelp=()
    __@P@_extract_activeHelp

    if (((directive & shellCompDirectiveFilterFileExt) != 0)); then
        local filter fullFilter=""
        for filter in "${completions[@]}"; do
            fullFilter+="$filter|"
        done
        if declare -F _filedir >/dev/null 2>&1; then
            _filedir "$fullFilter"
        fi
    elif (((directive & shellCompDirectiveFilterDirs) != 0)); then
        local subdir=${completions[0]-}
        if ! declare -F _filedir >/dev/null 2>&1; then
            IFS=$'\n' read -ra COMPREPLY -d '' < <(compgen -d -- "$cur")
        elif [[ -n $subdir ]]; then
            pushd "$subdir" >/dev/null 2>&1 && _filedir -d && popd >/dev/null 2>&1
        else
            _filedir -d
        fi
    else
        __@P@_handle_completion_types
    fi

    __@P@_handle_special_char "$cur" :
    __@P@_handle_special_char "$cur" =

    if ((${#activeHelp[@]} != 0)); then
        printf "\n"
        printf "%s\n" "${activeHelp[@]}"
        printf "\n"
        if ((BASH_VERSINFO[0] > 4 || (BASH_VERSINFO[0] == 4 && BASH_VERSINFO[1] >= 4))); then
            printf "%s" "${PS1@P}${COMP_LINE[@]}"
        else
            printf "%s" "${COMP_LINE[@]}"
        fi
    fi
}

# Lines with the active-help marker are help for the user, the others candidates.
__@P@_extract_activeHelp()
{
    local activeHelpMarker="_activeHelp_ "
    local endIndex=${#activeHelpMarker} comp
    while IFS='' read -r comp; do
        [[ -z $comp ]] && continue
        if [[ ${comp:0:endIndex} == "$activeHelpMarker" ]]; then
            comp=${comp:endIndex}
            if [[ -n $comp ]]; then
                activeHelp+=("$comp")
            fi
        else
            completions+=("$comp")
        fi
    done <<<"${out}"
}

__@P@_handle_completion_types()
{
    case ${COMP_TYPE-} in
    37|42)
        # Menu completion and inserting every match: names only.
        local tab=$'\t' comp
        for comp in "${completions[@]}"; do
            [[ -z $comp ]] && continue
            comp=${comp%%$tab*}
            if [[ $comp == "$cur"* ]]; then
                COMPREPLY+=("$comp")
            fi
        done
        ;;
    *)
        __@P@_handle_standard_completion_case
        ;;
    esac
}

__@P@_handle_standard_completion_case()
{
    local tab=$'\t' comp
    ((${#completions[@]} == 0)) && return 0
    if [[ "${completions[*]}" != *$tab* ]]; then
        local IFS=$'\n'
        read -ra COMPREPLY -d '' < <(compgen -W "$(printf '%q\n' "${completions[@]}")" -- "$(printf '%q' "$cur")")
        return 0
    fi
    local longest=0 name
    local -a kept=()
    for comp in "${completions[@]}"; do
        name=${comp%%$tab*}
        if [[ $name == "$cur"* ]]; then
            kept+=("$comp")
            if ((${#name} > longest)); then
                longest=${#name}
            fi
        fi
    done
    if ((${#kept[@]} == 1)); then
        COMPREPLY=("$(printf '%q' "${kept[0]%%$tab*}")")
    else
        COMPREPLY=("${kept[@]}")
        __@P@_format_comp_descriptions "$longest"
    fi
}

# Removes from each candidate what bash already took as a word of its own before ":" or "=".
__@P@_handle_special_char()
{
    local comp="$1" char=$2
    if [[ "$comp" == *${char}* && "$COMP_WORDBREAKS" == *${char}* ]]; then
        local word=${comp%"${comp##*${char}}"}
        local idx=${#COMPREPLY[@]}
        while ((--idx >= 0)); do
            COMPREPLY[idx]=${COMPREPLY[idx]#"$word"}
        done
    fi
}

__@P@_format_comp_descriptions()
{
    local longest=$1 tab=$'\t' comp desc maxdesclength i
    local columns=${COLUMNS:-80}
    for i in "${!COMPREPLY[@]}"; do
        comp=${COMPREPLY[i]}
        if [[ $comp == *$tab* ]]; then
            desc=${comp#*$tab}
            comp=${comp%%$tab*}
            maxdesclength=$((columns - longest - 4))
            if ((maxdesclength > 8)); then
                comp=$(printf "%-${longest}s" "$comp")
            else
                maxdesclength=$((columns - ${#comp} - 4))
            fi
            if ((maxdesclength > 0)); then
                if ((${#desc} > maxdesclength)); then
                    desc=${desc:0:$((maxdesclength - 1))}
                    desc+="…"
                fi
                comp+="  ($desc)"
            fi
            COMPREPLY[i]=$comp
        fi
    done
}

__start_@P@()
{
    local cur prev words cword split
    COMPREPLY=()
    if declare -F _init_completion >/dev/null 2>&1; then
        _init_completion -n =: || return
    else
        __@P@_init_completion -n =: || return
    fi
    # Only the words up to the cursor's own count.
    words=("${words[@]:0:$cword+1}")
    __@P@_debug "Completing: ${words[*]}"

    local out directive
    __@P@_get_completion_results
    __@P@_process_completion_results
}

if [[ $(type -t compopt) = "builtin" ]]; then
    complete -o default -F __start_@P@ @P@
else
    complete -o default -o nospace -F __start_@P@ @P@
fi

# ex: ts=4 sw=4 et filetype=sh
)BASH";

// "#compdef" must be the first line for compinit to register the file, so the text starts right
// after the parenthesis. The quoted "${(@)...}" keeps an empty last word as an argument. names and
// descs grow together, one entry each per line, since compadd pairs them by position; a line
// skipped for one must be skipped for both. With the file extension bit the names are extensions:
// "json" and "yaml" give the pattern "*.(json|yaml)". At the end funcstack tells two ways of
// loading apart: autoloaded, the file is the body of _@P@ and must call the function it just
// defined; sourced, it only registers it.
const char* const kZsh = R"ZSH(#compdef @P@
# zsh completion for @P@                              -*- shell-script -*-

__@P@_debug()
{
    local file="$BASH_COMP_DEBUG_FILE"
    if [[ -n ${file} ]]; then
        echo "$*" >> "${file}"
    fi
}

_@P@()
{
    local shellCompDirectiveError=1
    local shellCompDirectiveNoSpace=2
    local shellCompDirectiveNoFileComp=4
    local shellCompDirectiveFilterFileExt=8
    local shellCompDirectiveFilterDirs=16
    local shellCompDirectiveKeepOrder=32

    local out directive line name
    local -a args names descs opts
    # The words up to the cursor's, the last one empty when the cursor follows a blank.
    args=("${(@)words[2,CURRENT]}")
    __@P@_debug "Calling ${words[1]} @REQ@ ${args[*]}"
    out=$("${words[1]}" @REQ@ "${args[@]}" 2>/dev/null)
    if [[ $out == *:* ]]; then
        directive=${out##*:}
        out=${out%:*}
    else
        directive=0
    fi
    __@P@_debug "Directive ${directive}, candidates: ${out}"

    if [ $((directive & shellCompDirectiveError)) -ne 0 ]; then
        return 1
    fi
    for line in "${(@f)out}"; do
        [[ -z $line || $line == _activeHelp_* ]] && continue
        # compadd quotes what it inserts: the program's escapes would be doubled.
        name=${line%%$'\t'*}
        name=${name//\\ / }
        name=${name//\\\(/(}
        name=${name//\\\)/)}
        names+=("$name")
        if [[ $line == *$'\t'* ]]; then
            descs+=("$name  -- ${line#*$'\t'}")
        else
            descs+=("$name")
        fi
    done

    if [ $((directive & shellCompDirectiveFilterFileExt)) -ne 0 ]; then
        _files -g "*.(${(j:|:)names})"
        return
    fi
    if [ $((directive & shellCompDirectiveFilterDirs)) -ne 0 ]; then
        if [[ -n ${names[1]} ]]; then
            _files -W "${names[1]}" -/
        else
            _files -/
        fi
        return
    fi
    if (( ${#names} > 0 )); then
        if [ $((directive & shellCompDirectiveNoSpace)) -ne 0 ]; then
            opts+=(-S '')
        fi
        if [ $((directive & shellCompDirectiveKeepOrder)) -ne 0 ]; then
            opts+=(-V unsorted)
        fi
        compadd "${opts[@]}" -l -d descs -a names
        return 0
    fi
    if [ $((directive & shellCompDirectiveNoFileComp)) -eq 0 ]; then
        _files
        return
    fi
    return 1
}

if [ "$funcstack[1]" = "_@P@" ]; then
    _@P@ "$@"
else
    compdef _@P@ @P@
fi
)ZSH";

// __@P@_bit tests a bit by division: for directive 6, bit 2 gives floor(6 / 2) % 2 = 1 and bit 8
// gives floor(6 / 8) % 2 = 0. The quotes around $current keep an empty word as an argument. The
// last result is taken off only if it is ":" and digits. Registration with -f turns fish's own
// file completion off, so the function offers paths itself when it printed nothing and bit 4 is
// clear; candidates under bit 8 are not printed and end up there too. "complete -e" first drops
// earlier rules, so loading the script twice does not double them.
const char* const kFish = R"FISH(# fish completion for @P@                          -*- shell-script -*-

function __@P@_debug
    set -l file "$BASH_COMP_DEBUG_FILE"
    if test -n "$file"
        echo "$argv" >> $file
    end
end

# The directive bit of value d that is worth bit.
function __@P@_bit
    test (math "floor($argv[1] / $argv[2]) % 2") -eq 1
end

function __@P@_completions
    set -l tokens (commandline -opc)
    set -l program $tokens[1]
    set -e tokens[1]
    set -l current (commandline -ct)
    __@P@_debug "Calling $program @REQ@ $tokens $current"
    set -l results ($program @REQ@ $tokens "$current" 2>/dev/null)
    set -l directive 0
    if test (count $results) -gt 0; and string match -qr '^:[0-9]+$' -- $results[-1]
        set directive (string sub -s 2 -- $results[-1])
        set -e results[-1]
    end
    __@P@_debug "Directive $directive, candidates: $results"
    if __@P@_bit $directive 1
        return
    end
    set -l shown 0
    for line in $results
        if test -z "$line"; or string match -q '_activeHelp_*' -- $line
            continue
        end
        if __@P@_bit $directive 8
            continue
        end
        # fish quotes what it inserts: the program's escapes would be doubled.
        printf '%s\n' (string replace -ra -- '\\\\([ ()])' '$1' $line)
        set shown (math $shown + 1)
    end
    if test $shown -eq 0; and not __@P@_bit $directive 4
        __fish_complete_path "$current"
    end
end

complete -c @P@ -e
complete -c @P@ -f -a '(__@P@_completions)'
)FISH";

// The @( ) around the results keeps them arrays even for one line or none, which Count, the index
// -1 and the splatted @Words rely on. The last line is removed only when it is ":" and digits; the
// match leaves the number in $Matches[1]. Split with a limit of 2 leaves further tabs in the
// description. CompletionResult refuses an empty tooltip, hence the single blank for a candidate
// without a description. The blank after a word is part of the inserted text here, so the no-space
// bit works by leaving it out: with directive 6, "512k" is inserted bare.
const char* const kPowershell = R"PS(# powershell completion for @P@                          -*- shell-script -*-

function __@P@_debug {
    if ($env:BASH_COMP_DEBUG_FILE) {
        "$args" | Out-File -Append -FilePath "$env:BASH_COMP_DEBUG_FILE"
    }
}

Register-ArgumentCompleter -CommandName '@P@' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    $ShellCompDirectiveError = 1
    $ShellCompDirectiveNoSpace = 2
    $ShellCompDirectiveNoFileComp = 4

    # The words up to the cursor; the program is called directly, its words passed as they are.
    $Elements = @($CommandAst.CommandElements | Where-Object { $_.Extent.StartOffset -lt $CursorPosition } |
        ForEach-Object { $_.Extent.Text })
    $Program = $Elements[0]
    $Words = @($Elements | Select-Object -Skip 1)
    if ($WordToComplete -eq "") {
        # PowerShell before 7.3 drops an empty argument on its way to a program.
        if ($PSVersionTable.PSVersion -ge [version]'7.3') { $Words += '' } else { $Words += '""' }
    }
    __@P@_debug "Calling $Program @REQ@ $Words"
    $Out = @(& $Program @REQ@ @Words 2>$null)

    $Directive = 0
    if ($Out.Count -gt 0 -and $Out[-1] -match '^:(\d+)$') {
        $Directive = [int]$Matches[1]
        $Out = @($Out | Select-Object -SkipLast 1)
    }
    __@P@_debug "Directive $Directive, candidates: $Out"
    if (($Directive -band $ShellCompDirectiveError) -ne 0) {
        return
    }

    $Values = @($Out | Where-Object { $_ -ne "" -and -not $_.StartsWith("_activeHelp_") } | ForEach-Object {
        $Name, $Description = $_.Split("`t", 2)
        if (-not $Description) { $Description = " " }
        @{ Name = $Name; Description = $Description }
    } | Where-Object { $_.Name -like "$WordToComplete*" })

    if ($Values.Count -eq 0) {
        if (($Directive -band $ShellCompDirectiveNoFileComp) -ne 0) {
            # An empty result keeps PowerShell from offering files.
            return ""
        }
        return
    }
    $Space = " "
    if (($Directive -band $ShellCompDirectiveNoSpace) -ne 0) { $Space = "" }
    $Values | ForEach-Object {
        [System.Management.Automation.CompletionResult]::new("$($_.Name)$Space", "$($_.Name)", 'ParameterValue', "$($_.Description)")
    }
}
)PS";

}  // namespace

// Only this header goes through fmt::format, as it needs padding: the name is filled up to 36
// columns, so "qorsa-cli" with its 9 characters gets 27 blanks and the editor mark lines up. A
// name longer than 36 is not cut and just moves the mark to the right. The template itself begins
// with a line end, which leaves a blank line below the header.
std::string BashScript(std::string_view program) {
  // Bash asks with the request that leaves descriptions out. Candidates without a tab take the
  // compgen branch of __@P@_handle_standard_completion_case; the padding and shortening of
  // descriptions runs only for candidates that do carry a tab. With kRequest here and 80 columns,
  // a longest name of 10 would leave 80 - 10 - 4 = 66 characters for each description.
  return fmt::format("# bash completion V2 for {:<36} -*- shell-script -*-\n", program) +
         Fill(kBash, program, kRequestNoDesc);
}
// No header may be put before this template, or "#compdef" would no longer be the first line. The
// descriptions asked for with kRequest become the display column that compadd shows beside the
// names.
std::string ZshScript(std::string_view program) { return Fill(kZsh, program, kRequest); }
// Fish reads "name<TAB>description" lines itself, so the script prints the candidates of kRequest
// with their tabs and has no layout code.
std::string FishScript(std::string_view program) { return Fill(kFish, program, kRequest); }
// The description after the tab becomes the tooltip of each result, so this one asks with kRequest
// as well.
std::string PowershellScript(std::string_view program) { return Fill(kPowershell, program, kRequest); }

}  // namespace qorsa::completion
