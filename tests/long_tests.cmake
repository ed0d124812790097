# The tests that take longest (a package build, a real 30 s bound, long
# scenarios) start first when ctest runs in parallel, so the suite does not end
# waiting on one of them. Once ctest has timed a run of its own
# (Testing/Temporary/CTestCostData.txt) it orders by those times instead.
# A name that no longer exists is passed over.
set(zelkora_long_tests
  Package.DebianPackageUnpacksIntoAWorkingProgram
  DxtradePushSocket.UnansweredUpgradeEndsAfterThirtySeconds
  DxtradeCommands.ExitStatusIsTheCommandsWhileQuotesKeepStreamingOverTls
  Watch.EndsWithTheDurationOrAClosedOutputAndFailsOnRefusedCredentials
  Watch.StreamsTheAccountAndShowsOnlyWhatChangedAcrossARestart
  DxtradePushSocket.UnreadableListIsNotAnEmptyList
  DxtradeSession.ConfiguredAccountNotSwitchedTo
  Doctor.EachBrokenSetupFailsAtItsCheckWithAFixAndSkipsWhatDependsOnIt
  DxtradeHostileServer.NoServerTextReachesTheTerminalRawOnAnyLine
  DxtradeHostileServer.DeeplyNestedJsonIsSkippedAndTheReportStillPrints
  DxtradeHostileServer.ServerTextReachesTheTerminalEscaped
  IbkrConnectorStream.OrdersPositionsPnlAndShutdown
  IbkrCli.AccountsThatCameWithNextValidIdAreUsed
)
set(zelkora_cost 1000)
foreach(name IN LISTS zelkora_long_tests)
  set_tests_properties(${name} PROPERTIES COST ${zelkora_cost})
  math(EXPR zelkora_cost "${zelkora_cost} - 10")
endforeach()
