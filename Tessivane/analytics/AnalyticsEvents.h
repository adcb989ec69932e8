/*
 * Defines the text of the application's analytics events in four nested namespaces: event names,
 * event property keys, user property keys and fixed values. The constants are plain character
 * pointers, so they must be converted to QString for AnalyticsClient::track(), and == between them
 * compares addresses, not text. The text is what reaches the service: changing it makes a new
 * event or key there, while renaming a constant affects this program alone. The client's own
 * session and install events are not listed here; AnalyticsClient writes those names itself.
 */
#pragma once

// Every product event the application sends, with its property keys and the fixed
// values some of them take. Screens and managers name events only through here.
namespace tessivane::analytics {

namespace event {
// App shell and account
inline constexpr auto kAppLaunched = "App Launched";
inline constexpr auto kAppSleep = "App Sleep";
inline constexpr auto kAppWake = "App Wake";
inline constexpr auto kAppTerminated = "App Terminated";
inline constexpr auto kSessionRestored = "Session Restored";
inline constexpr auto kSessionRestoreFailed = "Session Restore Failed";
inline constexpr auto kSignInStarted = "Sign In Started";
inline constexpr auto kSignInFailed = "Sign In Failed";
inline constexpr auto kSignInCompleted = "Sign In Completed";
inline constexpr auto kSignOutCompleted = "Sign Out Completed";
inline constexpr auto kAuthScreenViewed = "Auth Screen Viewed";
// Onboarding wizard
inline constexpr auto kWizardStarted = "Wizard Started";
inline constexpr auto kTrackSelected = "Track Selected";
inline constexpr auto kWizardStepCompleted = "Wizard Step Completed";
// Differs from the completed event above in its last word alone, so check which of the two a call
// means.
inline constexpr auto kWizardStepViewed = "Wizard Step Viewed";
inline constexpr auto kTokenVerified = "Token Verified";
inline constexpr auto kProjectFolderSelected = "Project Folder Selected";
inline constexpr auto kModelSelected = "Model Selected";
inline constexpr auto kVoiceMethodSelected = "Voice Method Selected";
inline constexpr auto kVoiceReplyToggled = "Voice Reply Toggled";
// Separate from "Model Selected": the two names do not add up to one event in the service.
inline constexpr auto kWhisperModelSelected = "Whisper Model Selected";
inline constexpr auto kDownloadStarted = "Download Started";
inline constexpr auto kDownloadCompleted = "Download Completed";
inline constexpr auto kDownloadFailed = "Download Failed";
// Not the same event as "Claude Check Run" in the settings group below.
inline constexpr auto kClaudeCheckCompleted = "Claude Check Completed";
inline constexpr auto kBotCreated = "Bot Created";
inline constexpr auto kWizardCompleted = "Wizard Completed";
// Dashboard and console
inline constexpr auto kDashboardViewed = "Dashboard Viewed";
inline constexpr auto kNewBotClicked = "New Bot Clicked";
inline constexpr auto kBotSelected = "Bot Selected";
inline constexpr auto kBotStarted = "Bot Started";
inline constexpr auto kBotStopped = "Bot Stopped";
inline constexpr auto kBotDeleted = "Bot Deleted";
inline constexpr auto kConsoleTabSelected = "Console Tab Selected";
inline constexpr auto kSkillsTabSelected = "Skills Tab Selected";
inline constexpr auto kAbilitiesTabSelected = "Abilities Tab Selected";
// A different event from "Settings Viewed" further down.
inline constexpr auto kSettingsTabSelected = "Settings Tab Selected";
inline constexpr auto kLogCleared = "Log Cleared";
inline constexpr auto kLogCopied = "Log Copied";
inline constexpr auto kSkillsScanned = "Skills Scanned";
inline constexpr auto kSkillsRefreshed = "Skills Refreshed";
inline constexpr auto kSkillsSynced = "Skills Synced";
inline constexpr auto kSkillViewed = "Skill Viewed";
// Settings and profile
inline constexpr auto kSettingsViewed = "Settings Viewed";
inline constexpr auto kClaudeCheckRun = "Claude Check Run";
inline constexpr auto kClaudeInstallClicked = "Claude Install Clicked";
inline constexpr auto kClaudeLoginClicked = "Claude Login Clicked";
inline constexpr auto kAllBotsStopped = "All Bots Stopped";
} // namespace event

// Keys of event properties.
namespace property {
inline constexpr auto kMethod = "method";
// "error_type" and "error_kind" below are two keys; a value sent under one is not found under the
// other.
inline constexpr auto kErrorType = "error_type";
inline constexpr auto kTrack = "track";
inline constexpr auto kStepName = "step_name";
inline constexpr auto kStepIndex = "step_index";
inline constexpr auto kSuccess = "success";
inline constexpr auto kModel = "model";
inline constexpr auto kEnabled = "enabled";
// A key apart from "model", so an event can carry both.
inline constexpr auto kModelSize = "model_size";
inline constexpr auto kDownloadType = "download_type";
// The key names its unit, so the value has to be given in milliseconds.
inline constexpr auto kDurationMs = "duration_ms";
inline constexpr auto kErrorMessage = "error_message";
inline constexpr auto kResult = "result";
inline constexpr auto kErrorKind = "error_kind";
// The key has an underscore, while the related event name "Voice Method Selected" has spaces and
// capitals. Keys and event names follow these two styles throughout.
inline constexpr auto kVoiceMethod = "voice_method";
inline constexpr auto kHasVoiceReply = "has_voice_reply";
inline constexpr auto kBotCount = "bot_count"; // not the user property bots_count
inline constexpr auto kBotId = "bot_id";
inline constexpr auto kSkillCount = "skill_count";
inline constexpr auto kSkillName = "skill_name";
inline constexpr auto kTab = "tab";
inline constexpr auto kSource = "source";
} // namespace property

// Keys of user properties.
namespace userProperty {
// These keys go into the set passed to AnalyticsClient::identify(), which sends them under "$set"
// in user_properties. makeEvent() also writes "app_version" and "os_version" at the top level of
// an event; those are separate fields and changing one does not change the other.
inline constexpr auto kAppVersion = "app_version";
inline constexpr auto kOsVersion = "os_version";
inline constexpr auto kCpuArchitecture = "cpu_architecture";
inline constexpr auto kBotsCount = "bots_count";
} // namespace userProperty

// Fixed property values.
namespace value {
// Values are lower case, with underscores between words, and are compared as exact text by whoever
// reads the data, so "Google" would count as another value.
inline constexpr auto kGoogle = "google";
inline constexpr auto kOAuthUrlFailed = "oauth_url_failed";
inline constexpr auto kOAuthCallbackFailed = "oauth_callback_failed";
inline constexpr auto kAdvanced = "advanced";
inline constexpr auto kSimple = "simple";
inline constexpr auto kChoose = "choose";
inline constexpr auto kOpenAI = "openai";
inline constexpr auto kLocal = "local";
// An explicit value: sending "none" differs from leaving the property out.
inline constexpr auto kNone = "none";
inline constexpr auto kWhisper = "whisper";
inline constexpr auto kPiper = "piper";
inline constexpr auto kReady = "ready";
inline constexpr auto kFailed = "failed";
inline constexpr auto kGeneral = "general";
inline constexpr auto kSettings = "settings";
// The constant's name and its text differ here: what is sent is just "unknown".
inline constexpr auto kUnknownVersion = "unknown";
} // namespace value

} // namespace tessivane::analytics
