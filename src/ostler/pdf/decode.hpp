#pragma once
// Stream filters and predictors: from a stream's stored (already decrypted)
// body to its decoded bytes. Image codecs (DCT, JPX, JBIG2, CCITT) and Crypt
// pass through. Decoders that can grow their input stop at the stream cap
// and charge their output to the file's DecodeBudget (ostler/inflate.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostler/byte_reader.hpp"
#include "ostler/error.hpp"
#include "ostler/inflate.hpp"
#include "ostler/pdf/object.hpp"

namespace quillet::ostler::pdf {

using ByteVec = std::vector<std::uint8_t>;

// /Filter as a list of names (a Name, or the Name elements of an Array).
std::vector<std::string> stream_filter_names(const PdfObject& stream);
// /DecodeParms as one optional parameter object per position.
std::vector<std::optional<PdfObject>> stream_decode_parms(const PdfObject& stream, std::size_t filter_count);

MetadataResult<ByteVec> decode_pdf_stream(const PdfObject& stream, Bytes data, DecodeBudget* budget = nullptr);
// Every filter but the last (a copy of the input with fewer than two filters).
MetadataResult<ByteVec> decode_pdf_stream_except_last(const PdfObject& stream, Bytes data,
                                                      DecodeBudget* budget = nullptr);
// The decoded body of a Stream object (anything else has no body: empty).
MetadataResult<ByteVec> decode_stream_object(const PdfObject& stream, DecodeBudget* budget = nullptr);

MetadataResult<ByteVec> apply_stream_filter(std::string_view name, Bytes data, const PdfObject* parms,
                                            DecodeBudget* budget = nullptr);
MetadataResult<ByteVec> flate_decode(Bytes data, const PdfObject* parms, DecodeBudget* budget = nullptr);
MetadataResult<ByteVec> lzw_decode(Bytes data, const PdfObject* parms, DecodeBudget* budget = nullptr);
MetadataResult<ByteVec> ascii85_decode(Bytes data, DecodeBudget* budget = nullptr);
MetadataResult<ByteVec> ascii_hex_decode(Bytes data);
MetadataResult<ByteVec> run_length_decode(Bytes data, DecodeBudget* budget = nullptr);
MetadataResult<ByteVec> png_predictor_decode(Bytes data, std::int64_t columns);
ByteVec tiff_predictor_decode(Bytes data, std::int64_t columns, std::int64_t colors);

}  // namespace quillet::ostler::pdf
