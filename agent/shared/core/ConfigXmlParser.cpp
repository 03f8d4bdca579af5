#include "core/ConfigXmlParser.h"

#include "core/SessionSettings.h"

namespace mervolant {

namespace {

// Expat element callbacks: the user data is the settings record.
void XMLCALL startElementThunk(void* userData, const XML_Char* name, const XML_Char** attributes) {
  static_cast<SessionSettings*>(userData)->startElement(name, attributes);
}

void XMLCALL endElementThunk(void* userData, const XML_Char* name) {
  static_cast<SessionSettings*>(userData)->endElement(name);
}

} // namespace

ConfigXmlParser::ConfigXmlParser(SessionSettings* settings) : parser_(XML_ParserCreate(nullptr)) {
  if (parser_ != nullptr) {
    XML_SetUserData(parser_, settings);
    XML_SetElementHandler(parser_, startElementThunk, endElementThunk);
  }
}

ConfigXmlParser::~ConfigXmlParser() {
  if (parser_ != nullptr) {
    XML_ParserFree(parser_);
  }
}

bool ConfigXmlParser::parse(const char* bytes, int length, bool isFinal) {
  return parser_ != nullptr && XML_Parse(parser_, bytes, length, isFinal ? 1 : 0) != XML_STATUS_ERROR;
}

const char* ConfigXmlParser::errorText() const {
  if (parser_ == nullptr) {
    return XML_ErrorString(XML_ERROR_NO_MEMORY);
  }
  const XML_LChar* text = XML_ErrorString(XML_GetErrorCode(parser_));
  return text != nullptr ? text : "unknown error";
}

int ConfigXmlParser::errorLine() const {
  return parser_ != nullptr ? static_cast<int>(XML_GetCurrentLineNumber(parser_)) : 0;
}

} // namespace mervolant
