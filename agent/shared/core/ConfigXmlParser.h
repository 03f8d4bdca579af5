#pragma once
#include <expat.h>

namespace mervolant {

class SessionSettings;

// One Expat parser that hands the elements of a configuration to a settings
// record. Text is fed in pieces; the last piece is marked final (it may be
// empty), so that Expat checks the end of the document.
class ConfigXmlParser {
public:
  explicit ConfigXmlParser(SessionSettings* settings);
  ~ConfigXmlParser();
  ConfigXmlParser(const ConfigXmlParser&) = delete;
  ConfigXmlParser& operator=(const ConfigXmlParser&) = delete;

  // False on a parse error (or when no parser could be created).
  bool parse(const char* bytes, int length, bool isFinal);

  // Expat's text for the error, and the line it stopped at.
  const char* errorText() const;
  int errorLine() const;

private:
  XML_Parser parser_;
};

} // namespace mervolant
