# Tests that take several seconds, with their seconds on the sanitizer build. ctest starts the
# costliest tests first when it knows their cost, and a fresh checkout has no record of earlier
# runs: without this, a two-minute test that happens to come last keeps the whole run waiting
# while the other slots are idle. Each test folder includes this file; ctest passes over a name
# the folder does not hold. A rough figure is enough: only the order matters.
cmake_minimum_required(VERSION 3.25)
foreach(entry IN ITEMS
    "ToolPipeline.UnansweredPromptIsDeniedAfter120Seconds 122"
    "ConfigSyncSimulation.FixedSeedsStrict 75"
    "ConfigSyncSimulation.FixedSeedsAppendOnly 80"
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
    "PasswordChange.AChangeElsewhereIsToldAndItsHeaderKeptWithItsProof 10"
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
    "Places/ConfigSyncBackupPassword.AChangeOnOneDeviceReachesEveryOther/apache_strict  # GetParam() = apache_strict 20"
    "Places/ConfigSyncBackupPassword.AChangeOnOneDeviceReachesEveryOther/apache_append  # GetParam() = apache_append 20"
    "Places/ConfigSyncBackupPassword.AChangeOnOneDeviceReachesEveryOther/fake_strict  # GetParam() = fake_strict 20"
    "Places/ConfigSyncBackupPassword.AChangeOnOneDeviceReachesEveryOther/fake_append  # GetParam() = fake_append 20"
    "Races/ConfigSyncBackupPasswordRace.TwoChangesAtOnceLeaveOnePassword/apache_strict  # GetParam() = apache_strict 12"
    "Races/ConfigSyncBackupPasswordRace.TwoChangesAtOnceLeaveOnePassword/apache_append  # GetParam() = apache_append 12"
    "Races/ConfigSyncBackupPasswordRace.TwoChangesAtOnceLeaveOnePassword/fake_strict  # GetParam() = fake_strict 12"
    "Races/ConfigSyncBackupPasswordRace.TwoChangesAtOnceLeaveOnePassword/fake_strict_reads_own  # GetParam() = fake_strict_reads_own 12"
    "Races/ConfigSyncBackupPasswordRace.TwoChangesAtOnceLeaveOnePassword/fake_strict_reads_last  # GetParam() = fake_strict_reads_last 12"
    "Races/ConfigSyncBackupPasswordRace.TwoChangesAtOnceLeaveOnePassword/fake_append_reads_own  # GetParam() = fake_append_reads_own 12"
    "Races/ConfigSyncBackupPasswordRace.TwoChangesAtOnceLeaveOnePassword/fake_append_reads_last  # GetParam() = fake_append_reads_last 12"
    "Apache/ConfigSyncBackupPasswordUnproven.AHeaderChangedWithoutProofStopsTheDeviceUntilTheUserActs/apache_strict  # GetParam() = apache_strict 7"
    "Apache/ConfigSyncBackupPasswordUnproven.AHeaderChangedWithoutProofStopsTheDeviceUntilTheUserActs/apache_append  # GetParam() = apache_append 7"
    )
  # The seconds follow the last space: a parameterised test's name holds spaces of its own.
  string(REGEX MATCH "^(.*) ([0-9]+)$" matched "${entry}")
  set(name "${CMAKE_MATCH_1}")
  set(seconds "${CMAKE_MATCH_2}")
  set_tests_properties("${name}" PROPERTIES COST ${seconds})
endforeach()
