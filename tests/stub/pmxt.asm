; pmxt.asm: a test extender (a .COM program) for the stub tests under DOSBox.
;
; Appends to C:\PMXT.LOG what it received from the stub:
;   tail=<its command tail>
;   arg=<string>            one line per argument vector entry, read through
;                           the tail's numbers 2 and 3 (argc from number 1)
;   argv_end=0              the entry behind the last argument (must be 0)
;   name=<string>           the name at offset 20 of the info block that
;                           numbers 4 and 5 point at, when its magic is there
;   path=<string>           the path behind the end of its own environment
;   env=<n>                 the number of bytes of its environment strings
; and ends with the exit code given by the variable PMXTCODE (decimal), else 0.

        cpu     8086
        org     0x100

start:
        cld
        mov     dx, log_name
        mov     ax, 0x3D01              ; open for writing
        int     0x21
        jnc     .opened
        mov     dx, log_name
        xor     cx, cx
        mov     ah, 0x3C
        int     0x21
        jc      quit
.opened:
        mov     [handle], ax
        mov     bx, ax
        mov     ax, 0x4202              ; append
        xor     cx, cx
        xor     dx, dx
        int     0x21

        ; tail=
        mov     si, txt_tail
        call    put_cstr
        mov     si, 0x81
        mov     cl, [0x80]
        xor     ch, ch
        call    put_bytes
        call    put_crlf

        ; The five numbers after " !proxy".
        mov     si, 0x81
        mov     di, txt_proxy
        mov     cx, 7
        repe    cmpsb
        jne     env_part
        mov     di, numbers
        mov     cx, 5
.number:
        call    read_hex
        stosw
        loop    .number

        ; The argument vector: argc + 1 offsets in segment number 2.
        mov     cx, [numbers]
        mov     bx, [numbers + 4]
.arg:
        jcxz    .args_done
        mov     si, txt_arg
        call    put_cstr
        push    ds
        mov     ds, [numbers + 2]
        mov     si, [bx]
        pop     ds
        mov     ax, [numbers + 2]
        call    put_far_cstr
        call    put_crlf
        add     bx, 2
        dec     cx
        jmp     .arg
.args_done:
        mov     si, txt_argv_end
        call    put_cstr
        push    ds
        mov     ds, [numbers + 2]
        mov     ax, [bx]
        pop     ds
        call    put_dec
        call    put_crlf

        ; The info block's name, when the block has its magic.
        push    ds
        pop     es
        mov     si, [numbers + 8]
        mov     di, txt_magic
        mov     cx, 16
        push    ds
        mov     ds, [numbers + 6]
        repe    cmpsb
        pop     ds
        jne     env_part
        mov     si, txt_name
        call    put_cstr
        mov     si, [numbers + 8]
        add     si, 20
        mov     ax, [numbers + 6]
        call    put_far_cstr
        call    put_crlf

env_part:
        ; The path behind the environment, and the exit code.
        mov     es, [0x2C]
        xor     di, di
.string:
        cmp     byte [es:di], 0
        je      .env_end
        cmp     word [es:di], 'PM'      ; PMXTCODE=
        jne     .skip
        cmp     word [es:di + 2], 'XT'
        jne     .skip
        cmp     word [es:di + 4], 'CO'
        jne     .skip
        cmp     word [es:di + 6], 'DE'
        jne     .skip
        cmp     byte [es:di + 8], '='
        jne     .skip
        lea     si, [di + 9]
        call    read_dec
        mov     [exit_code], al
.skip:
        mov     cx, 0xFFFF
        xor     al, al
        repne   scasb
        jmp     .string
.env_end:
        mov     [env_bytes], di
        push    di
        mov     si, txt_path
        call    put_cstr
        pop     si
        add     si, 3
        mov     ax, es
        call    put_far_cstr
        call    put_crlf
        mov     si, txt_env
        call    put_cstr
        mov     ax, [env_bytes]
        call    put_dec
        call    put_crlf

        mov     bx, [handle]
        mov     ah, 0x3E
        int     0x21
quit:
        mov     al, [exit_code]
        mov     ah, 0x4C
        int     0x21

; Reads a blank and a hexadecimal number at DS:SI into AX.
read_hex:
        push    cx
        xor     dx, dx
        inc     si                      ; the blank
.digit:
        mov     al, [si]
        sub     al, '0'
        cmp     al, 9
        jbe     .add
        mov     al, [si]
        sub     al, 'a'
        cmp     al, 5
        ja      .done
        add     al, 10
.add:
        mov     cl, 4
        shl     dx, cl
        or      dl, al
        inc     si
        jmp     .digit
.done:
        mov     ax, dx
        pop     cx
        ret

; Reads a decimal number at ES:SI into AX.
read_dec:
        xor     ax, ax
.digit:
        mov     dl, [es:si]
        sub     dl, '0'
        cmp     dl, 9
        ja      .done
        mov     dh, 10
        mul     dh
        add     al, dl
        inc     si
        jmp     .digit
.done:
        ret

; Writes the NUL-terminated string at DS:SI.
put_cstr:
        mov     ax, ds
; Writes the NUL-terminated string at AX:SI, at most 300 bytes.
put_far_cstr:
        push    ds
        push    es
        push    cx
        push    bx
        mov     es, ax
        mov     di, si
        mov     cx, 300
        xor     al, al
        repne   scasb
        jne     .long
        dec     di
.long:
        mov     cx, di
        sub     cx, si
        mov     dx, si
        mov     ax, es
        mov     ds, ax
        mov     bx, [cs:handle]
        mov     ah, 0x40
        int     0x21
        pop     bx
        pop     cx
        pop     es
        pop     ds
        ret

; Writes CX bytes at DS:SI.
put_bytes:
        push    bx
        mov     dx, si
        mov     bx, [handle]
        mov     ah, 0x40
        int     0x21
        pop     bx
        ret

put_crlf:
        push    cx
        mov     si, txt_crlf
        mov     cx, 2
        call    put_bytes
        pop     cx
        ret

; Writes AX in decimal.
put_dec:
        push    cx
        mov     di, dec_buf + 6
        mov     cx, 10
.digit:
        xor     dx, dx
        div     cx
        add     dl, '0'
        dec     di
        mov     [di], dl
        or      ax, ax
        jnz     .digit
        mov     si, di
        mov     cx, dec_buf + 6
        sub     cx, di
        call    put_bytes
        pop     cx
        ret

log_name        db      "C:\PMXT.LOG", 0
txt_tail        db      "tail=", 0
txt_arg         db      "arg=", 0
txt_argv_end    db      "argv_end=", 0
txt_name        db      "name=", 0
txt_path        db      "path=", 0
txt_env         db      "env=", 0
txt_proxy       db      " !proxy"
txt_magic       db      "StubInfoMagic!!", 0
txt_crlf        db      13, 10
handle          dw      0
exit_code       db      0
env_bytes       dw      0
numbers         times 5 dw 0
dec_buf         times 6 db 0
