# Tests that take several seconds, with their seconds on the sanitizer build. ctest starts the
# costliest tests first when it knows their cost, and a fresh checkout has no record of earlier
# runs: without this, a two-minute test that happens to come last keeps the whole run waiting
# while the other slots are idle. Each test folder includes this file; ctest passes over a name
# the folder does not hold. A rough figure is enough: only the order matters.
cmake_minimum_required(VERSION 3.25)
foreach(entry IN ITEMS
    "ToolPipeline.UnansweredPromptIsDeniedAfter120Seconds 122"
    "ConfigSyncSimulation.FixedSeedsStrict 40"
    "ConfigSyncSimulation.FixedSeedsAppendOnly 40"
    "SessionHistoryCrash.KilledReplacementLeavesTranscriptAndIndexInAgreement 35"
    "ConfigSyncPassword.NewPasswordForJoiningDevicesOnly 11"
    "Responsive.AFirstStartWithASlowCurlAnswersAtOnceAndStillStoresTheBuiltInCatalog 9"
    "SearchToolsRgBounds.HostileIgnoreFilesCannotHoldOrFloodRg 8"
    "FileReaderMutations.TranscriptFilesReadWhatStillReads 7"
    "PluginSessions.PayloadSizeIsMeasuredAsCompactJson 7"
    "HandshakeFirst.AConfiguredDeviceWritesNothingBeforeTheHandshakeAnswer 6"
    "PasswordChange.RefusalsLeaveTheStoredHeader 6"
    "ApiClient.ExpiredLongPollIsAnEmptyAnswerWithTheSameCursor 6"
    "MigrationBackup.ALogThatCannotBeCheckpointedStopsTheBackup 6"
    "DatabaseOpen.ALegacyDatabaseThatIsBusyIsNotArchived 5"
    "SessionAppend.WindowOverTheSafeSizeNarrows 5"
    "PluginPayload.SizeAndDepthLimitsMeetAtTheirBounds 5"
    "PasswordChange.ReadBackFailures 5"
    "LayoutTest.WindowsCostOnlyTheirLines 4"
    "FileReaderMutations.RevisionsAndCheckpointsReadOrCountAsNone 4"
    "Notifier.StopsAfter1024AndWithoutSender 4"
    "UpdateWindows.TheCommitTakesThePluginAsItIsWhenTheDownloadIsDone 4"
    "FileChangeGuards.ARefusedWriteOrMoveCreatesNoFolder 4"
    "MarketPeer.APackageInstallsOnlyThePluginItsCatalogEntryNames 4"
    "SearchRace.AFileSwappedForALinkIsNeverReadThroughIt 3"
    "CrashTest.KilledAppenderNeverLosesAcknowledgedMessages 3"
    "PluginImportTest.EnvelopeAndBatchShapeRefusals 3"
    "Transport.OverlongLineCutInsideAMultibyteCharacterIsStillAnswered 3"
    "PasswordChange.ParameterChecksComeBeforeAnyRequest 3"
    )
  separate_arguments(entry)
  list(GET entry 0 name)
  list(GET entry 1 seconds)
  set_tests_properties("${name}" PROPERTIES COST ${seconds})
endforeach()
