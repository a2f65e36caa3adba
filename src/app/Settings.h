#pragma once

#include <QString>

// Settings of vexa that the environment can override (for tests and for
// running against another platform): environment variable, then "global.ini"
// section "Platform", then the built-in default (the bundled local platform).

// "http://host/": the teaching platform's service. ZENTA_API_BASE_URL, Platform/ApiBaseUrl.
QString apiBaseUrl();

// "http://host/#/": the teacher web site. ZENTA_TEACHER_WEB_BASE, Platform/TeacherWebBase.
QString teacherWebBase();

// The address of the online user guide, opened from the class window's
// title-bar menu. ZENTA_HELP_PAGE_URL, Platform/HelpPageUrl, else the
// platform's own help page.
QString helpPageUrl();

// Time limit of one HTTP request in milliseconds (default 15 s).
// ZENTA_REQUEST_TIMEOUT_MS, Platform/RequestTimeoutMs.
int requestTimeoutMs();
