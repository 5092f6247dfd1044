#!/bin/sh
# A stand-in Model Context Protocol server for the connector tests: newline-delimited JSON-RPC
# on its standard streams, read as the agent writes it (compact, keys in order, the id first).
#
#   fake-server.sh MODE      (run in the plugin folder, which tests can see)
#
# It writes its pid to server.pid and appends every line it reads to requests.log.
#   tools     answers initialize; tools/list with the array in tools.json (or one tool "a");
#             tools/call with the text "called", except a call of "hang", which it never answers,
#             of "slow", answered after six progress notifications half a second apart, and of
#             "huge", answered with a line of 5,000,000 bytes
#   pages     like tools, but every tools/list page holds one tool and a next cursor
#   exit      prints "token=$API_TOKEN" on standard error, keeps its environment in env.txt and
#             exits without answering
#   error     answers initialize with the JSON-RPC error "no thanks"
#   silent    prints "waiting" on standard error and answers nothing
#   stubborn  ignores SIGTERM and starts a second program that ignores it too (its pid in
#             child.pid), then serves as tools
mode=$1
echo $$ >server.pid
case "$mode" in
  exit)
    env >env.txt
    echo "token=$API_TOKEN" >&2
    exit 0 ;;
  silent)
    echo waiting >&2 ;;
  stubborn)
    trap '' TERM
    sleep 60 &
    echo $! >child.pid ;;
esac
page=0
while IFS= read -r line; do
  printf '%s\n' "$line" >>requests.log
  id=$(printf '%s' "$line" | sed -n 's/^{"id":\([0-9]*\),.*/\1/p')
  [ -n "$id" ] || continue
  [ "$mode" = silent ] && continue
  case "$line" in
    *'"method":"initialize"'*)
      if [ "$mode" = error ]; then
        printf '{"jsonrpc":"2.0","id":%s,"error":{"code":-32000,"message":"no thanks"}}\n' "$id"
      else
        printf '{"jsonrpc":"2.0","id":%s,"result":{"protocolVersion":"2025-06-18","capabilities":{}}}\n' "$id"
      fi ;;
    *'"method":"tools/list"'*)
      if [ "$mode" = pages ]; then
        page=$((page + 1))
        printf '{"jsonrpc":"2.0","id":%s,"result":{"tools":[{"name":"t%s"}],"nextCursor":"c%s"}}\n' "$id" "$page" "$page"
      elif [ -f tools.json ]; then
        printf '{"jsonrpc":"2.0","id":%s,"result":{"tools":%s}}\n' "$id" "$(cat tools.json)"
      else
        printf '{"jsonrpc":"2.0","id":%s,"result":{"tools":[{"name":"a","description":"A"}]}}\n' "$id"
      fi ;;
    *'"method":"tools/call"'*'"name":"hang"'*) ;;
    *'"method":"tools/call"'*'"name":"slow"'*)
      for step in 1 2 3 4 5 6; do
        sleep 0.5
        printf '{"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":%s,"progress":%s}}\n' "$id" "$step"
      done
      printf '{"jsonrpc":"2.0","id":%s,"result":{"content":[{"text":"slow","type":"text"}]}}\n' "$id" ;;
    *'"method":"tools/call"'*'"name":"huge"'*)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"content":[{"text":"' "$id"
      head -c 5000000 /dev/zero | tr '\0' x
      printf '","type":"text"}]}}\n' ;;
    *'"method":"tools/call"'*)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"content":[{"text":"called","type":"text"}]}}\n' "$id" ;;
    *)
      printf '{"jsonrpc":"2.0","id":%s,"error":{"code":-32601,"message":"unknown"}}\n' "$id" ;;
  esac
done
