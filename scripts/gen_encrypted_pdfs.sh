#!/usr/bin/env bash
# Writes testdata/pdf/encrypted-*.pdf: one small PDF encrypted by qpdf with
# each standard security handler revision (R2-R6), plus one that needs a
# non-empty password. Run once; the files are committed (qpdf salts them at
# random, so each run differs).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/testdata/pdf"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cat > "$tmp/base.pdf" <<'PDF'
%PDF-1.7
1 0 obj
<< /Type /Catalog /Pages 2 0 R >>
endobj
2 0 obj
<< /Type /Pages /Kids [3 0 R] /Count 1 >>
endobj
3 0 obj
<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Contents 4 0 R /Annots [5 0 R] >>
endobj
4 0 obj
<< /Length 43 >>
stream
BT /F1 12 Tf 72 712 Td (secret text) Tj ET
endstream
endobj
5 0 obj
<< /Type /Annot /Subtype /Text /Rect [10 10 20 20] /Contents (note text) >>
endobj
6 0 obj
<< /Title (Encrypted title) /Producer (ostler tests) >>
endobj
trailer
<< /Root 1 0 R /Info 6 0 R /Size 7 >>
%%EOF
PDF
q() { qpdf --warning-exit-0 --allow-weak-crypto "$@"; }
q --encrypt "" owner 40 -- "$tmp/base.pdf" "$out/encrypted-r2.pdf"
q --encrypt "" owner 128 --use-aes=n -- "$tmp/base.pdf" "$out/encrypted-r3.pdf"
q --object-streams=generate --encrypt "" owner 128 --use-aes=y -- "$tmp/base.pdf" "$out/encrypted-r4.pdf"
q --object-streams=generate --encrypt "" owner 256 --force-R5 -- "$tmp/base.pdf" "$out/encrypted-r5.pdf"
q --object-streams=generate --encrypt "" owner 256 -- "$tmp/base.pdf" "$out/encrypted-r6.pdf"
q --encrypt user owner 256 -- "$tmp/base.pdf" "$out/encrypted-locked.pdf"
