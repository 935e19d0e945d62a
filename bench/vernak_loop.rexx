/* N calls of VERNAK from REXX: vernak_loop.rexx HOST PORT N */
parse arg host port n .
call RxFuncAdd 'VERNAK', 'vavedeza', 'VERNAK'
message = 'bench record from a REXX loop'
failed = 0
do i = 1 to n
  if VERNAK(host, port, message) <> '0' then failed = failed + 1
end
if failed > 0 then exit 1
exit 0
