/*
 * Translates between SNMPv3 datagrams and message structures on top of the BER functions.
 * decode_message splits a datagram into header, security parameters and message data;
 * decode_scoped_pdu then reads that data once it is in plaintext. Encoding runs the other way: the
 * result of encode_scoped_pdu, encrypted or not, goes into encode_message. Both message functions
 * also report where the authentication parameters lie, because the digest covers the whole message
 * with that field set to zeros.
 */
#include "snmp/message.hpp"

namespace tarvel::snmp {

namespace {

constexpr std::int32_t SNMP_VERSION_3 = 3;
// RFC 3412: msgMaxSize is at least 484.
constexpr std::int64_t MIN_MAX_SIZE = 484;

bool is_pdu_tag(std::uint8_t tag) {
    // A4 is the Trap-PDU of SNMPv1, which has a different layout and no place in version 3.
    return tag >= 0xA0 && tag <= 0xA8 && tag != 0xA4;
}

std::uint32_t read_uint31(BerReader& reader) {
    return static_cast<std::uint32_t>(reader.read_integer(0, MAX_INT32));
}

// Unlike read_uint31 this admits negative numbers, which a request identifier may be.
std::int32_t read_int32(BerReader& reader) {
    return static_cast<std::int32_t>(reader.read_integer(-MAX_INT32 - 1, MAX_INT32));
}

// auth_view is handed back as a view into bytes, so that decode_message can derive the field's
// position from its address.
UsmParameters decode_usm(std::string_view bytes, std::string_view& auth_view) {
    BerReader outer(bytes);
    BerReader reader = outer.read_sequence();
    UsmParameters usm;
    usm.engine_id = reader.read_octets();
    usm.engine_boots = read_uint31(reader);
    usm.engine_time = read_uint31(reader);
    usm.user_name = reader.read_octets();
    auth_view = reader.read_octets();
    usm.auth_params = auth_view;
    usm.priv_params = reader.read_octets();
    if (usm.engine_id.size() > 32 || usm.user_name.size() > 32) {
        throw BerError("Engine identifier or user name longer than 32 bytes");
    }
    return usm;
}

Pdu decode_pdu(BerReader& reader) {
    const Tlv value = reader.read();
    if (!is_pdu_tag(value.tag)) {
        throw BerError("Not a PDU");
    }
    BerReader fields(value.content);
    Pdu pdu;
    pdu.type = static_cast<PduType>(value.tag);
    pdu.request_id = read_int32(fields);
    // In a GETBULK request these two fields hold non-repeaters and max-repetitions instead; the
    // encoding is the same, so they are read alike.
    pdu.error_status = read_int32(fields);
    pdu.error_index = read_int32(fields);
    BerReader list = fields.read_sequence();
    while (!list.at_end()) {
        BerReader binding = list.read_sequence();
        VarBind varbind;
        varbind.name = binding.read_oid();
        const Tlv raw = binding.read();
        // The value keeps its raw tag and content without interpretation, and encode_varbind
        // writes them back as they are. The placeholder in a GET is tag 05 with empty content.
        varbind.value = {raw.tag, std::string(raw.content)};
        if (!binding.at_end()) {
            throw BerError("Extra data in a variable binding");
        }
        pdu.varbinds.push_back(std::move(varbind));
    }
    return pdu;
}

void append_int(std::string& out, std::int64_t value) {
    append_tlv(out, tag::INTEGER, integer_content(value));
}

std::string encode_varbind(const VarBind& varbind) {
    std::string content = tlv(tag::OBJECT_IDENTIFIER, oid_content(varbind.name));
    append_tlv(content, varbind.value.tag, varbind.value.content);
    return tlv(tag::SEQUENCE, content);
}

}  // namespace

IncomingMessage decode_message(std::string_view datagram) {
    BerReader outer(datagram);
    const std::string_view whole = outer.read(tag::SEQUENCE);
    BerReader reader(whole);
    IncomingMessage message;
    if (reader.read_integer() != SNMP_VERSION_3) {
        throw BerError("Not an SNMPv3 message");
    }
    BerReader global = reader.read_sequence();
    message.header.msg_id = static_cast<std::int32_t>(global.read_integer(0, MAX_INT32));
    message.header.max_size =
        static_cast<std::int32_t>(global.read_integer(MIN_MAX_SIZE, MAX_INT32));
    const std::string_view msg_flags = global.read_octets();
    if (msg_flags.size() != 1) {
        throw BerError("msgFlags must be one byte");
    }
    message.header.flags = static_cast<std::uint8_t>(msg_flags[0]);
    message.header.security_model = static_cast<std::int32_t>(global.read_integer(1, MAX_INT32));
    // Another model's security parameters have a format unknown here, so only the header is filled
    // in. Callers must look at security_model before they use the other members.
    if (message.header.security_model != USM_SECURITY_MODEL) {
        return message;
    }
    std::string_view auth_view;
    message.usm = decode_usm(reader.read_octets(), auth_view);
    // The readers hand out views into the datagram and copy nothing, so the distance between the
    // two pointers is the offset within the whole message.
    message.auth_offset = static_cast<std::size_t>(auth_view.data() - datagram.data());
    const Tlv data = reader.read();
    // The tag alone decides whether the data counts as encrypted; msgFlags is not consulted here.
    if (data.tag == tag::OCTET_STRING) {
        message.encrypted = true;
        message.data = data.content;
    } else if (data.tag == tag::SEQUENCE) {
        // The whole TLV, so that it decodes as a ScopedPDU like a decrypted one.
        message.data = data.whole;
    } else {
        throw BerError("msgData is neither plaintext nor encrypted");
    }
    return message;
}

// Bytes behind the outer sequence are not read, so padding left after decryption by a block cipher
// does not make this fail.
ScopedPdu decode_scoped_pdu(std::string_view bytes) {
    BerReader outer(bytes);
    BerReader reader = outer.read_sequence();
    ScopedPdu scoped;
    scoped.context_engine_id = reader.read_octets();
    scoped.context_name = reader.read_octets();
    scoped.pdu = decode_pdu(reader);
    return scoped;
}

std::string encode_scoped_pdu(const ScopedPdu& scoped) {
    // Built from the inside out, because BER puts the length of each value in front of its
    // content.
    std::string bindings;
    for (const auto& varbind : scoped.pdu.varbinds) {
        bindings += encode_varbind(varbind);
    }
    std::string fields;
    append_int(fields, scoped.pdu.request_id);
    append_int(fields, scoped.pdu.error_status);
    append_int(fields, scoped.pdu.error_index);
    append_tlv(fields, tag::SEQUENCE, bindings);
    std::string content = tlv(tag::OCTET_STRING, scoped.context_engine_id);
    append_tlv(content, tag::OCTET_STRING, scoped.context_name);
    append_tlv(content, static_cast<std::uint8_t>(scoped.pdu.type), fields);
    return tlv(tag::SEQUENCE, content);
}

std::string encode_message(const MessageHeader& header, const UsmParameters& usm,
                           std::string_view msg_data, std::size_t& auth_offset) {
    std::string usm_fields = tlv(tag::OCTET_STRING, usm.engine_id);
    append_int(usm_fields, usm.engine_boots);
    append_int(usm_fields, usm.engine_time);
    append_tlv(usm_fields, tag::OCTET_STRING, usm.user_name);
    // The position is carried outward, adding at each level what comes before the field. With 37
    // bytes of earlier fields and a 12-byte digest, the digest starts at 39, behind its own
    // two-byte header.
    const std::size_t auth_in_fields = usm_fields.size() + header_size(usm.auth_params.size());
    append_tlv(usm_fields, tag::OCTET_STRING, usm.auth_params);
    append_tlv(usm_fields, tag::OCTET_STRING, usm.priv_params);
    const std::string usm_sequence = tlv(tag::SEQUENCE, usm_fields);
    // If the fields total 61 bytes, the sequence header adds 2 and the position becomes 41.
    const std::size_t auth_in_sequence = header_size(usm_fields.size()) + auth_in_fields;

    std::string global;
    append_int(global, header.msg_id);
    append_int(global, header.max_size);
    append_tlv(global, tag::OCTET_STRING, std::string(1, static_cast<char>(header.flags)));
    append_int(global, header.security_model);

    std::string content;
    append_int(content, SNMP_VERSION_3);
    append_tlv(content, tag::SEQUENCE, global);
    // With 19 bytes of version and global data and a two-byte octet string header, 41 becomes 62.
    const std::size_t auth_in_content =
        content.size() + header_size(usm_sequence.size()) + auth_in_sequence;
    append_tlv(content, tag::OCTET_STRING, usm_sequence);
    // Appended without a header, so msg_data must already be a complete value: the ScopedPDU
    // sequence or an octet string with the encrypted bytes.
    content += msg_data;
    // The outer header depends on the final size, so this comes last: 184 bytes of content need a
    // three-byte header, which puts the digest at 65.
    auth_offset = header_size(content.size()) + auth_in_content;
    return tlv(tag::SEQUENCE, content);
}

// Equals the size of what encode_varbind returns and must change along with it. A name of 8
// content bytes and a value of 4 make 2 + 8 + 2 + 4 = 16, or 18 with the sequence header. Like the
// encoder, it throws BerError for a name that cannot be encoded.
std::size_t varbind_size(const VarBind& varbind) {
    const std::size_t name = oid_content(varbind.name).size();
    const std::size_t content = header_size(name) + name +
                                header_size(varbind.value.content.size()) +
                                varbind.value.content.size();
    return header_size(content) + content;
}

}  // namespace tarvel::snmp
