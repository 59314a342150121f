#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/), taken
from the answers and texts the unit tests use. Run again after changing it."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))

DEVICE = """<?xml version="1.0" encoding="utf-8"?>
<response status = 'success'><result><devices>
  <entry name="0011">
    <global-protect-client-package-version>6.0.0</global-protect-client-package-version>
    <serial>0011</serial><connected>yes</connected><unsupported-version>no</unsupported-version>
    <hostname>fw-a &amp; b</hostname><ip-address>10.0.0.1</ip-address><uptime>12 days</uptime>
    <model>PA-440</model><family>400</family><slot-count> 1 </slot-count><tag/>
    <certificate-expiry>2020/01/01 00:00:00 GMT</certificate-expiry>
    <device-cert-present>Valid</device-cert-present>
    <device-cert-expiry-date>2025/03/14 09:26:53 GMT</device-cert-expiry-date>
    <sw-version>11.1.2</sw-version><app-version>8800-1</app-version><av-version>4900</av-version>
    <device-dictionary-version>150-500</device-dictionary-version>
    <wildfire-version>900</wildfire-version><threat-version>8800-2</threat-version>
    <url-db>paloaltonetworks</url-db><url-filtering-version>2024</url-filtering-version>
    <logdb-version>11.1.0</logdb-version><vpnclient-package-version/>
    <ha><state>active</state><peer><serial>0012</serial></peer></ha>
    <vsys><entry name="vsys1"><serial>not this one</serial></entry></vsys>
  </entry>
</devices></result></response>"""

DEVICES_ODD = """<response><result><devices>
    <entry><serial>A</serial><hostname>first</hostname></entry>
    <entry><serial>B</serial><connected>Yes</connected><device-cert-present>valid</device-cert-present>
      <device-cert-expiry-date>N/A</device-cert-expiry-date></entry>
    <entry><serial>C</serial><connected> yes</connected><device-cert-present>Valid </device-cert-present>
      <device-cert-expiry-date>n/a</device-cert-expiry-date><slot-count></slot-count></entry>
    <entry><serial>D</serial><connected>yes </connected>
      <device-cert-expiry-date>2024/07/15 10:00:00 CEST</device-cert-expiry-date><slot-count>-2</slot-count></entry>
    <entry><serial>A</serial><hostname>second</hostname><slot-count>+7</slot-count></entry>
    <entry><hostname>no serial</hostname><device-cert-expiry-date>2024/13/01 10:00:00 UTC</device-cert-expiry-date></entry>
    <entry/>
  </devices></result></response>"""

LICENSES = """<?xml version="1.0" encoding="UTF-8"?>
<response status = 'success'><result><devices>
  <entry name="0011">
    <devicename>fw-a</devicename><serial-no>0011</serial-no><vsys/>
    <licenses>
      <entry name="Premium"><feature-description>Support</feature-description><type>SUP</type>
        <expiry-date>4/5/2025</expiry-date><warning/><issued>x</issued></entry>
      <entry name="Threat"><type>THR</type><expiry-date>31/12/2025</expiry-date>
        <warning> </warning></entry>
      <entry name="Never"><expiry-date>Never</expiry-date><warning></warning></entry>
    </licenses>
  </entry>
  <entry><serial-no>0022</serial-no><devicename>old</devicename></entry>
  <entry><serial-no>0022</serial-no><devicename>new</devicename><licenses/></entry>
  <entry><devicename>no serial</devicename></entry>
</devices></result></response>"""

COMMON_XML = [
    "",
    "<response status=\"error\"><msg>denied</msg></response>",
    "<html><body>Forbidden</body></html>",
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><response/>",
    "<response><result><devices/></result></response><response/>",
    "<!DOCTYPE r [<!ENTITY a \"aaaa\">]><response>&a;</response>",
    "<p:response xmlns:p=\"urn:x\"><p:result/></p:response>",
]

LOGIN = """<?xml version="1.0" encoding="UTF-8"?><soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns="urn:partner.soap.sforce.com" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body><loginResponse><result><metadataServerUrl>https://127.0.0.1:8443/services/Soap/m/54.0/00D</metadataServerUrl><passwordExpired>false</passwordExpired><sandbox>false</sandbox><serverUrl>https://127.0.0.1:8443/services/Soap/u/54.0/00D</serverUrl><sessionId>00D!AQ0AQCanary</sessionId><userId>005</userId><userInfo><userEmail>a@b.c</userEmail><userName>sync@example.com</userName></userInfo></result></loginResponse></soapenv:Body></soapenv:Envelope>"""

FAULT = """<?xml version="1.0" encoding="UTF-8"?><soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns:sf="urn:fault.partner.soap.sforce.com"><soapenv:Body><soapenv:Fault><faultcode>sf:INVALID_LOGIN</faultcode><faultstring>INVALID_LOGIN: Invalid username, password, security token; or user locked out.</faultstring><detail><sf:LoginFault><sf:exceptionCode>INVALID_LOGIN</sf:exceptionCode></sf:LoginFault></detail></soapenv:Fault></soapenv:Body></soapenv:Envelope>"""

CORPORA = {
    "env": [
        "A=1\nB=2\n",
        "# comment\nexport FOO BAR=1\n",
        'KEY="one\\ntwo"\n',
        "KEY='one\\ntwo'\n",
        "KEY=one\\ntwo\r\n",
        'KEY="a\\\\b\\"c\\td"\n',
        "A=1\nB=${A}x\nC=$A\nD=\\$A\\x\n",
        "A = 'quoted' # trailing comment\nB: colon\n",
        "=novalue\n",
        "no separator here\n",
        "PANORAMA_HOST=127.0.0.1:8443\nPANORAMA_USERNAME=admin\nPANORAMA_PASSWORD=\"p@ss w'rd\"\n"
        "TEAMS_URL=https://127.0.0.1:8444/webhook/abc?x=1\n",
        # References that double a value line after line.
        "A=xxxxxxxx\n" + "A=$A${A}\n" * 20,
    ],
    "devices": [DEVICE, DEVICES_ODD,
                "<response><result><devices><entry><slot-count>word</slot-count></entry></devices></result></response>",
                ] + COMMON_XML,
    "licenses": [LICENSES] + COMMON_XML,
    "key_answer": [
        "<response status = 'success'><result><key>LUFRPT1/k3y+Zz==</key></result></response>",
        "<response status = 'error' code = '403'><result><msg>Invalid Credential</msg></result></response>",
        "<response><result><key>a</key></result></response><response/>",
        "<response><result><key>a</key><key>b</key></result></response>",
    ] + COMMON_XML,
    "login_answer": [LOGIN, FAULT, "<Envelope><Body/></Envelope>", "<html>Maintenance</html>", ""],
    "crm_error": [
        '[{"message":"Session expired or invalid","errorCode":"INVALID_SESSION_ID"},'
        '{"message":"second","errorCode":"IGNORED"}]',
        '[{"errorCode":"INVALID_FIELD","fields":["Modele__c"],"message":"No such column"}]',
        '[{"message":"only a message"}]',
        '{"message":"an object","errorCode":"X"}',
        '[{"message":42,"errorCode":"X"}]',
        "[]", "null", "Bad Gateway", "", FAULT,
    ],
    "query_answer": [
        '{"totalSize":3,"done":false,"nextRecordsUrl":"/services/data/v54.0/query/01gX-2000",'
        '"records":[{"attributes":{"type":"PaloAlto_Firewall__c"},"Id":"a0B5g00000AAAAAAAA",'
        '"Numero_de_serie__c":"0123","Name":"fw","Compte__c":null}]}',
        '{"totalSize":1,"done":false,"nextRecordsUrl":"/services/data/v54.0/query/01g-2000",'
        '"records":[{"attributes":{"type":"PaloAlto_Firewall__c","url":"/x"},'
        '"Id":"a0B5g00000AAAAAAAA","Numero_de_serie__c":null,"Count":12,"Ratio":0.5,"On":true}]}',
        '{"done":true,"records":[]}',
        '{"done":true,"records":{}}',
        '{"done":true,"records":["x"]}',
        '{"done":"yes","records":[]}',
        '{"done":true,"records":[{"Big":18446744073709551615,"Neg":-1e308,"L":[1,[2]]}]}',
        "[]", "",
    ],
    "create_answer": [
        '{"id":"a0X5g00000ABCDEFGH","errors":[],"success":true}',
        '{"id":"","errors":[],"success":true}',
        '{"id":"a0X5g00000ABCDEFGH","errors":[],"success":false}',
        '{"id":7,"success":true}',
        '{"id":"a","success":"true"}',
        "[]", "1", "",
    ],
    "expiry_date": ["4/5/2025", "12/31/2025", "31/12/2025", "Never", "", "02/29/2024",
                    "2/29/2023", "1/1/0001", "01/01/9999", " 4/5/2025", "4/5/25"],
    "cert_date": ["2025/03/14 09:26:53 GMT", "2024/07/15 10:00:00 CEST", "2024/13/01 10:00:00 UTC",
                  "2024/02/29 9:00:00.123 UTC", "2024/12/31 23:59:59,5   PST", "n/a", "N/A",
                  "2024/01/01 00:00:00 ABCDT", "2024/01/01 00:00:00 GMT+1", "0000/01/01 00:00:00 UTC"],
}

# Inputs of the sizes and shapes that once crashed the job or took its memory,
# at the edge of each limit: nesting just past 64 levels and far past it,
# records wide with empty elements, a long start tag, the masking's cases.
def nest(open_, close, levels):
    return open_ * levels + close * levels

XML_DEEP = "<response><result><devices><entry><serial>D</serial>" + nest("<d>", "</d>", 20000) + "</entry></devices></result></response>"
XML_JUST_DEEP = "<response><result><devices><entry><serial>D</serial>" + nest("<d>", "</d>", 61) + "</entry></devices></result></response>"
XML_WIDE = "<response><result><devices><entry><serial>W</serial>" + "<w/>" * 12000 + "</entry></devices></result></response>"
XML_LONG_TAG = "<response><result a=\"" + "x" * 70000 + "\"/></response>"
JSON_DEEP = '{"totalSize":1,"done":true,"records":[{"Id":' + nest("[", "]", 20000) + '}]}'
JSON_JUST_DEEP = '{"totalSize":1,"done":true,"records":[{"Id":' + nest("[", "]", 61) + '}]}'
for target in ("devices", "licenses"):
    CORPORA[target] += [XML_DEEP, XML_JUST_DEEP, XML_WIDE, XML_LONG_TAG]
# The reader of fields held to the reader of trees: entries whose shapes
# differ from one another, on the table of the target (serial, ha/peer/serial,
# list/item).
XML_SHAPES = ("<response><result><devices>"
              "<entry><ha><peer><serial>P</serial></peer></ha><serial>1</serial></entry>"
              "<entry><serial>2</serial><ha/><ha><peer><serial>no</serial></peer></ha></entry>"
              "<entry><x><serial>no</serial></x><p:serial xmlns:p='urn:p'>3</p:serial></entry>"
              "<entry><list><item n='a'>4</item></list><q:ha xmlns:q='urn:q'><q:peer>"
              "<serial>Q</serial></q:peer></q:ha><list>L<item n='b'>5<i/>6</item>M</list></entry>"
              "</devices></result></response>")
CORPORA["xml_fields"] = CORPORA["devices"] + [XML_SHAPES]
CORPORA["key_answer"] += ["<response><result><key>" + nest("<d>", "</d>", 20000) + "</key></result></response>",
                          "<response><result><key>" + "<w/>" * 12000 + "</key></result></response>"]
CORPORA["login_answer"] += [LOGIN.replace("<sessionId>", "<sessionId>" + nest("<d>", "</d>", 20000))]
CORPORA["query_answer"] += [JSON_DEEP, JSON_JUST_DEEP]
CORPORA["create_answer"] += ['{"id":' + nest("[", "]", 20000) + '}']
CORPORA["crm_error"] += [nest("[", "]", 20000), "<a>" + nest("<d>", "</d>", 20000) + "</a>"]
CORPORA["collection_answer"] = [
    '[{"id":"a0X5g00000AAAAAAAA","success":true,"errors":[]},{"success":false}]',
    '[{"success":false,"errors":[{"statusCode":"A","message":"m","fields":["F1","F2"]},7]}]',
    '[{"success":true,"success":"yes","id":"a","id":5,"errors":[{"statusCode":"A"}],"errors":{}}]',
    '[{"x":{"success":true}},[{"success":true}],"s",null]',
    '{"success":true}', "[{", "",
]
# The JSON reader on its own, held to nlohmann's parser: every JSON seed above,
# and the escapes and UTF-8 forms the plain reader reads itself.
CORPORA["json"] = CORPORA["query_answer"] + CORPORA["create_answer"] + CORPORA["crm_error"] + [
    '["\\" \\\\ \\/ \\b \\f \\n \\r \\t", "\\u00e9\\u20AC\\ud83d\\uDE00\\u0000", "caf\u00e9 \u20ac"]',
    '[0, -0, 18446744073709551615, -9223372036854775808, 18446744073709551616, 1.5e3, true, false]',
]
CORPORA["mask"] = [
    LOGIN, FAULT,
    "<sessionId><![CDATA[00D!cdata]]></sessionId>",
    "<sf:sessionId xsi:type='x>y'>&#x30;0D&amp;</sf:sessionId>",
    "<sessionId>" + "k" * 30000,
    '{"access_token":"00D!tok","refresh_token":"5Aep","instance_url":"https://x"}',
    '{"access\\u005ftoken" : "00D\\"x","x":1}',
    '{"access_token":' + "1" * 20000 + "}",
    "access_token=00D&refresh_token=5A s3cr3t s3cr%33t",
    "line\nfeed\r\x00\x1b\x7f é",
]

for target, seeds in CORPORA.items():
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for i, seed in enumerate(seeds):
        with open(os.path.join(folder, "seed-%02d" % i), "wb") as f:
            f.write(seed.encode("utf-8"))
