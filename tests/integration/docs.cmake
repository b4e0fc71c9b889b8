# The generated manual pages and completions, read by the tools that read them on a user's machine.
if(TARGET tavrin_docs AND TARGET tavrin_server_docs)
  add_test(NAME docs_manual_pages
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/manual_pages_test.sh $<TARGET_FILE:tavrin>
                   ${TAVRIN_MAN_PAGE} ${TAVRIN_SERVER_MAN_PAGE})
  add_test(NAME docs_completion
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/completion_test.sh $<TARGET_FILE:tavrin>
                   ${TAVRIN_BASH_COMPLETION} ${TAVRIN_ZSH_COMPLETION})
endif()
