# powershell completion for qorsa-cli                          -*- shell-script -*-

function __qorsa-cli_debug {
    if ($env:BASH_COMP_DEBUG_FILE) {
        "$args" | Out-File -Append -FilePath "$env:BASH_COMP_DEBUG_FILE"
    }
}

Register-ArgumentCompleter -CommandName 'qorsa-cli' -Native -ScriptBlock {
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
    __qorsa-cli_debug "Calling $Program __complete $Words"
    $Out = @(& $Program __complete @Words 2>$null)

    $Directive = 0
    if ($Out.Count -gt 0 -and $Out[-1] -match '^:(\d+)$') {
        $Directive = [int]$Matches[1]
        $Out = @($Out | Select-Object -SkipLast 1)
    }
    __qorsa-cli_debug "Directive $Directive, candidates: $Out"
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
