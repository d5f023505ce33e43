// Reads the text of a CURVE certificate file (the ZPL format that CZMQ's
// zcert_save writes and other ZeroMQ bindings read) without the messaging
// library, whose parser prints its complaints on standard output: a file that
// does not parse is simply not a certificate here.
#pragma once

#include <string>

// The curve/public-key and curve/secret-key values of a certificate text
// ("" where missing). false when the text is no ZPL document: bad indentation,
// a bad name, an unclosed quote, control characters.
bool aCertificateText_Parse(const std::string& text, std::string* publicKey,
                            std::string* secretKey);
